#pragma once
// Test fixtures for the peer registry: a manager on a manual clock with a transport table, fake
// layers above it (validator directory, peer-list store, broadcast) and a task group on a
// private io_context for the background tasks it starts; a bare manager on a hand-moved clock;
// a small database with the two families the registry writes, and a write queue into one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_message.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_registry_hooks.hpp"
#include "network/udp_peer_registration.hpp"
#include "node/config.hpp"
#include "port_support.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "storage/db_writer.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"

namespace velta::network::testing {

using namespace std::chrono_literals;

struct FakeDirectory final : PeerValidatorDirectory {
  std::map<std::string, std::uint64_t> stakes;
  ValidatorSetCopy copy{"[]", 0, 0, 0};
  int refreshes = 0;

  runtime::Task<std::optional<std::uint64_t>> validator_stake(std::string peer_id) override {
    auto it = stakes.find(peer_id);
    if (it == stakes.end()) co_return std::nullopt;
    co_return it->second;
  }
  runtime::Task<std::optional<ValidatorSetCopy>> copy_set() override { co_return copy; }
  runtime::Task<Status> refresh() override {
    ++refreshes;
    co_return Status{};
  }
};

struct FakeStore final : PeerListStore {
  int saves = 0;
  int queued = 0;
  runtime::Task<void> save_peers(PeerManager&) override {
    ++saves;
    co_return;
  }
  runtime::Task<void> queue_peers(PeerManager&) override {
    ++queued;
    co_return;
  }
};

inline crypto::Ed25519KeyPair test_keypair(std::uint8_t seed) {
  return crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{seed});
}
inline std::string key_text(const crypto::Ed25519KeyPair& key) { return util::base58_encode(key.public_key); }

// A contact record of `key` signed by it.
inline SignedContactInfo signed_contact(const crypto::Ed25519KeyPair& key, std::uint64_t wallclock_ms,
                                        std::string quic = "10.0.0.1:9001", std::string udp = "10.0.0.1:8001",
                                        std::string http = "10.0.0.1:8901", bool relay_capable = false,
                                        std::uint8_t reachability = 1) {
  SignedContactInfo info;
  info.pubkey_b58 = key_text(key);
  info.quic_addr = std::move(quic);
  info.udp_addr = std::move(udp);
  info.http_addr = std::move(http);
  info.wallclock_ms = wallclock_ms;
  info.relay_capable = relay_capable;
  info.reachability_mode = reachability;
  info.signature_b58 = util::base58_encode(crypto::ed25519_sign(key, contact_info_signing_bytes(info)));
  return info;
}

struct RegistryRig {
  explicit RegistryRig(std::string own_id = "Own11111") : own(std::move(own_id)) {
    auto& h = manager->hooks();
    h.own_node_id = [this] { return own; };
    h.validator_directory = [this]() -> std::shared_ptr<PeerValidatorDirectory> {
      return with_directory ? directory : nullptr;
    };
    h.broadcast = [this](GossipMessage m) -> runtime::Task<Result<void, GossipError>> {
      broadcasts.push_back(std::move(m));
      if (broadcast_fails) co_return Err(GossipError::no_peers_available());
      co_return Result<void, GossipError>{};
    };
    h.spawn = [this](runtime::Task<void> t) { return tasks.try_spawn(std::move(t)); };
    h.storage = store;
    runtime::use_test_clock(ctx, clock);
  }
  ~RegistryRig() { runtime::run_to_completion(ctx, tasks.stop()); }

  template <class T>
  T run(runtime::Task<T> task) {
    T out = runtime::run_to_completion(ctx, std::move(task));
    ctx.poll();
    return out;
  }
  void run(runtime::Task<void> task) {
    runtime::run_to_completion(ctx, std::move(task));
    ctx.poll();
  }

  void add(PeerInfo info) { manager->peers().insert_or_assign(info.node_id, std::move(info)); }
  PeerInfo get(const std::string& id) { return *manager->peers().get(id); }
  std::shared_ptr<QuicConnection> table_entry(const std::string& id) {
    auto table = runtime::run_to_completion(ctx, transport->active_connections.read());
    auto it = table->find(id);
    return it == table->end() ? nullptr : it->second;
  }

  std::string own;
  PeerClock::time_point now = PeerClock::time_point{} + 1000h;
  std::shared_ptr<QuicTransport> transport = std::make_shared<QuicTransport>();
  std::shared_ptr<const crypto::Ed25519KeyPair> identity =
      std::make_shared<const crypto::Ed25519KeyPair>(test_keypair(200));
  std::shared_ptr<PeerManager> manager = std::make_shared<PeerManager>(
      nullptr, identity, [this] { return now; }, [this] { return transport; });
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  bool with_directory = true;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::vector<GossipMessage> broadcasts;
  bool broadcast_fails = false;
  boost::asio::io_context ctx;
  // The clock of the runtime's timers on ctx (paused; tests advance it).
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 64};

  // Moves the timers' clock forward, running what wakes.
  void advance(runtime::Duration by) {
    ctx.poll();  // tasks started meanwhile reach their first wait
    run(clock->advance(by));
  }
};

inline constexpr std::int64_t kRigStartMs = 1'700'000'000'000;

// With a fake wall clock at kRigStartMs (contact acceptance and Hello throttles read it).
struct WallClockRig : RegistryRig {
  WallClockRig() { wall.set_unix_millis(kRigStartMs); }
  util::FakeWallClock wall;
  util::ScopedWallClock scoped{wall};
};

// A bare manager on a hand-moved clock with its own transport table.
struct HandClockRegistry {
  PeerClock::time_point t = PeerClock::time_point{} + 1000h;
  std::shared_ptr<QuicTransport> transport = std::make_shared<QuicTransport>();
  std::shared_ptr<node::NodeConfig> config = std::make_shared<node::NodeConfig>();
  std::shared_ptr<PeerManager> manager = std::make_shared<PeerManager>(
      config, nullptr, [this] { return t; }, [this] { return transport; });

  util::ShardedMap<std::string, PeerInfo>& peers() { return manager->peers(); }
  void add(PeerInfo info) { peers().insert_or_assign(info.node_id, std::move(info)); }
  PeerInfo get(const std::string& id) { return *peers().get(id); }
};

struct PeerDatabase {
  test_support::TempDir dir{"velta-peers", test_support::TempDir::Place::shm_if_writable};
  std::shared_ptr<storage::Store> store = open();

  std::shared_ptr<storage::Store> open() {
    static constexpr std::array<std::string_view, 2> families = {storage::DEFAULT_CF, storage::PEERS_CF};
    return storage::Store::open(dir.sub("db"), families).value();
  }
};

// A write queue into a small database: drained by a writer thread, or by the test by hand.
struct AddressSink {
  enum class Drain { writer_thread, by_hand };

  PeerDatabase db;
  std::optional<storage::DbWriterSender> sender;
  std::optional<storage::DbWriterReceiver> receiver;
  std::thread thread;
  UdpAddressWriter writer{[this] {
    return std::optional(UdpAddressWriter::Target{std::make_shared<storage::DbWriterSender>(*sender),
                                                  db.store->cf(storage::PEERS_CF)});
  }};

  explicit AddressSink(Drain drain = Drain::writer_thread) {
    auto [tx, rx] = storage::db_writer_channel(16);
    sender = std::move(tx);
    if (drain == Drain::by_hand) {
      receiver.emplace(std::move(rx));
    } else {
      thread = std::thread([rx = std::move(rx), store = db.store]() mutable {
        storage::db_writer_task(std::move(rx), store, {});
      });
    }
  }
  ~AddressSink() {
    sender.reset();  // closes the queue: the writer thread ends
    if (thread.joinable()) thread.join();
  }
  // A restart: closes the queue and the database, then opens the database again. The writer
  // is not used afterwards.
  void reopen() {
    sender.reset();
    if (thread.joinable()) thread.join();
    db.store.reset();
    db.store = db.open();
  }

  // Applies the commands queued for a by-hand sink; how many there were.
  std::size_t apply() {
    std::vector<storage::DbWriterCommand> group;
    while (auto command = receiver->try_recv()) group.push_back(std::move(*command));
    if (!group.empty()) {
      EXPECT_TRUE(storage::process_command_group(*db.store, group).empty());
    }
    return group.size();
  }
  std::set<std::string> keys(std::string_view family) {
    std::set<std::string> out;
    storage::Cursor cursor = db.store->cursor(db.store->cf(family));
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
      EXPECT_TRUE(cursor.value().empty());
      out.emplace(cursor.key_text());
    }
    return out;
  }
};

}  // namespace velta::network::testing
