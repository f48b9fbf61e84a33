#include "network/udp_peer_registration.hpp"

#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kUdpRegistrationLog = kPeerManagerLogTarget;

std::optional<UdpAddressWriter::Target> process_udp_address_target() {
  const storage::DbWriterSender* writer = storage::DB_WRITER.get();
  auto database = storage::global_database();
  if (writer == nullptr || !database || !database->db_handle()) return std::nullopt;
  auto family = database->db_handle()->cf(storage::PEERS_CF);
  if (family == nullptr) return std::nullopt;
  return UdpAddressWriter::Target{std::make_shared<storage::DbWriterSender>(*writer), family};
}

// Clears the writing flag when the writing call ends early (cancellation, an exception).
struct UdpWritingReset {
  std::mutex& mutex;
  bool& writing;
  bool armed = true;
  ~UdpWritingReset() {
    if (!armed) return;
    std::lock_guard lock(mutex);
    writing = false;
  }
};

}  // namespace

UdpAddressWriter::UdpAddressWriter(TargetLookup target)
    : target_(target ? std::move(target) : TargetLookup(process_udp_address_target)) {}

runtime::Task<void> UdpAddressWriter::request(std::shared_ptr<PeerManager> manager) {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (writing_) co_return;
    writing_ = true;
  }
  UdpWritingReset reset{mutex_, writing_};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!requested_) {
        writing_ = false;
        reset.armed = false;
        break;
      }
      requested_ = false;
    }
    auto target = target_();
    if (!target || !target->writer) continue;
    storage::WriteBatch batch;
    manager->peers().for_each([&](const std::string&, const PeerInfo& p) {
      if (p.udp_addr) batch.put(target->family, p.udp_addr->to_string(), std::string_view());
    });
    if (batch.empty()) continue;
    auto [ack, reply] = storage::make_write_ack();
    storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
    auto sent = co_await target->writer->send_async(command);
    if (!sent) continue;
    co_await reply.wait_async();
  }
}

UdpAddressWriter& udp_address_writer() {
  static UdpAddressWriter writer;
  return writer;
}

runtime::Task<void> register_udp_peer(std::shared_ptr<PeerManager> manager, std::string text) {
  co_await register_udp_peer(std::move(manager), std::move(text), udp_address_writer());
}

runtime::Task<void> register_udp_peer(std::shared_ptr<PeerManager> manager, std::string text,
                                      UdpAddressWriter& writer) {
  auto parsed = parse_socket_addr(text);
  if (!parsed) {
    VLOG_WARN(kUdpRegistrationLog, "Invalid UDP address {}: {}", text, parsed.error());
    co_return;
  }
  const SocketAddr addr = *parsed;
  const auto now = manager->now();
  auto refresh = [&](PeerInfo& p) {
    VLOG_INFO(kUdpRegistrationLog, "🔁 [UDP] Updating peer entry: {} at {}", text, addr.to_string());
    p.touch(now);
    p.gossip_state = GossipPeerState{addr};
    p.score.store(std::min(p.score.load() + 1, 100));
  };
  if (!manager->peers().update(text, refresh)) {
    if (!manager->has_room_for_new_record()) {
      VLOG_DEBUG(kUdpRegistrationLog, "[UDP] Registry holds {} peers; not registering {}", manager->peers().size(), text);
      co_return;
    }
    VLOG_INFO(kUdpRegistrationLog, "✅ [UDP] Registering NEW peer: {} at {}", text, addr.to_string());
    PeerInfo fresh = PeerInfo::with_addresses(text, std::nullopt, addr, now);
    fresh.gossip_state = GossipPeerState{addr};
    fresh.score.store(kUdpPeerInitialScore);
    if (!manager->peers().try_insert(text, std::move(fresh))) manager->peers().update(text, refresh);
  }
  co_await writer.request(std::move(manager));
}

}  // namespace velta::network
