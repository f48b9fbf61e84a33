#pragma once
// Test fixtures for the gossip broadcast: a connection whose stream open and write succeed,
// hang or fail on demand and that records what was written; a recording UDP path; and a
// gossip network on a private io_context driven by a test clock, with a staked own identity.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "network/quic_connection.hpp"
#include "node/config.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"

namespace velta::network::testing {

using namespace std::chrono_literals;

enum class Step { ok, hang, fail };

struct FakeLink {
  Step open = Step::ok;
  Step write = Step::ok;
  int opened = 0;
  std::vector<Bytes> delivered;
};

class FakeSendStream final : public SendStream {
 public:
  explicit FakeSendStream(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  std::uint64_t id() const override { return 2; }
  runtime::Task<Result<void, StreamError>> write_all(std::span<const std::uint8_t> data) override {
    if (link_->write == Step::hang) co_await runtime::sleep(std::chrono::hours(1));
    if (link_->write == Step::fail) co_return Err(StreamError{StreamErrorKind::Stopped, 7, std::nullopt});
    buffer_.assign(data.begin(), data.end());
    co_return Result<void, StreamError>{};
  }
  runtime::Task<Result<void, StreamError>> finish() override {
    link_->delivered.push_back(buffer_);
    co_return Result<void, StreamError>{};
  }
  void reset(std::uint64_t) override {}

 private:
  std::shared_ptr<FakeLink> link_;
  Bytes buffer_;
};

class FakeConnection final : public QuicConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeLink> link) : link_(std::move(link)), id_(next_connection_identity()) {}
  std::uint64_t identity() const override { return id_; }
  SocketAddr remote_address() const override { return *SocketAddr::parse("127.0.0.1:9000"); }
  std::optional<ConnectionError> close_error() const override { return std::nullopt; }
  void close(std::uint64_t, std::string_view) override {}
  runtime::Task<Result<std::unique_ptr<SendStream>, ConnectionError>> open_uni() override {
    ++link_->opened;
    if (link_->open == Step::hang) co_await runtime::sleep(std::chrono::hours(1));
    if (link_->open == Step::fail) {
      co_return Err(ConnectionError{ConnectionErrorKind::ApplicationClosed, 1, "gone"});
    }
    co_return std::unique_ptr<SendStream>(std::make_unique<FakeSendStream>(link_));
  }
  runtime::Task<Result<BiStream, ConnectionError>> open_bi() override { co_return Err(ConnectionError{}); }
  runtime::Task<Result<std::unique_ptr<RecvStream>, ConnectionError>> accept_uni() override {
    co_return Err(ConnectionError{});
  }
  runtime::Task<Result<BiStream, ConnectionError>> accept_bi() override { co_return Err(ConnectionError{}); }
  runtime::Task<ConnectionError> closed() override { co_return ConnectionError{}; }

 private:
  std::shared_ptr<FakeLink> link_;
  std::uint64_t id_;
};

struct SentDatagram {
  SocketAddr to;
  std::size_t size = 0;
};

// Frames like the gossip socket's datagrams and records every send.
struct RecordingUdp {
  std::vector<SentDatagram> sent;        // through `send` (QUIC fall-backs)
  std::vector<std::string> task_targets;  // through `send_task` (UDP fan-out)
  std::optional<std::string> send_error;

  GossipUdpPath path() {
    GossipUdpPath p;
    p.frame = [](ByteView envelope) {
      Bytes out(3 + envelope.size());
      out[0] = 0xCF;
      out[1] = 0xAB;
      out[2] = 0x02;
      std::copy(envelope.begin(), envelope.end(), out.begin() + 3);
      return out;
    };
    p.send = [this](SocketAddr to, Bytes datagram) -> runtime::Task<Result<void, std::string>> {
      sent.push_back({to, datagram.size()});
      if (send_error) co_return Err(*send_error);
      co_return Result<void, std::string>{};
    };
    p.send_task = [this](Bytes, std::string peer, SocketAddr) -> runtime::Task<Result<void, GossipError>> {
      task_targets.push_back(peer);
      co_return Result<void, GossipError>{};
    };
    return p;
  }
};

inline std::array<std::uint8_t, 32> fixture_key(std::uint8_t seed) {
  return crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{seed}).public_key;
}
inline std::string fixture_node_id(std::uint8_t seed) {
  const auto key = fixture_key(seed);
  return util::base58_encode(ByteView(key.data(), key.size()));
}

// The throttled log sites share one process-wide registry: each test that counts throttled lines
// moves its clock far past anything it showed before, then steps it by hand.
inline runtime::Clock::duration& throttle_offset() {
  static runtime::Clock::duration offset{};
  return offset;
}
inline void fresh_throttle_clock() {
  throttle_offset() += std::chrono::hours(1000);
  util::throttle_registry().set_clock([] { return runtime::Clock::now() + throttle_offset(); });
}
inline void advance_throttle_clock(runtime::Duration by) { throttle_offset() += by; }

struct BroadcastWorld {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::shared_ptr<const crypto::Ed25519KeyPair> identity = std::make_shared<const crypto::Ed25519KeyPair>(
      crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{1}));
  std::shared_ptr<node::NodeConfig> config = std::make_shared<node::NodeConfig>();
  std::shared_ptr<PeerManager> peers;
  std::shared_ptr<GossipNetworkGDP> net;
  RecordingUdp udp;
  std::vector<ValidatorStake> validators;       // the directory; own key staked by default
  std::map<std::string, std::uint64_t> static_stakes;
  test_support::ScopedEnv env{"NODE_TYPE", std::optional<std::string>("validator")};

  BroadcastWorld() {
    runtime::use_test_clock(ctx, clock);
    // The de-duplication window and the breakers are process-wide: every world starts hours after
    // the previous one, so nothing an earlier world recorded is recent.
    static int worlds = 0;
    runtime::run_to_completion(ctx, clock->advance(std::chrono::hours(++worlds)));
    peers = std::make_shared<PeerManager>(config, identity, [c = clock] { return c->now(); },
                                          [] { return std::shared_ptr<QuicTransport>(); });
    net = std::make_shared<GossipNetworkGDP>(nullptr, config, peers, nullptr);
    net->link_udp_path(udp.path());
    validators.push_back({fixture_key(1), 10'000'000'000});
    net->set_stake_view(GossipStakeView{
        [this]() -> runtime::Task<std::optional<std::vector<ValidatorStake>>> { co_return validators; },
        [this](const std::string& id) -> std::optional<std::uint64_t> {
          auto it = static_stakes.find(id);
          if (it == static_stakes.end()) return std::nullopt;
          return it->second;
        },
        [] { return fixture_node_id(1); }});
    stale_cache();
  }
  ~BroadcastWorld() {
    runtime::run_to_completion(ctx, net->stop_send_tasks());
    ctx.poll();
  }

  // A peer with a QUIC connection over `link` and, when given, a gossip address.
  std::shared_ptr<FakeLink> add_quic_peer(const std::string& id, std::optional<std::string> udp_addr = std::nullopt) {
    auto link = std::make_shared<FakeLink>();
    PeerInfo info(id, clock->now());
    info.quic_state = QuicPeerState{*SocketAddr::parse("127.0.0.1:9000"), std::make_shared<FakeConnection>(link), false};
    if (udp_addr) info.gossip_state = GossipPeerState{*SocketAddr::parse(*udp_addr)};
    peers->peers().insert_or_assign(id, std::move(info));
    return link;
  }
  void add_udp_peer(const std::string& id, const std::string& addr) {
    PeerInfo info(id, clock->now());
    info.gossip_state = GossipPeerState{*SocketAddr::parse(addr)};
    peers->peers().insert_or_assign(id, std::move(info));
  }
  // A validator of the directory with a stake well above the minimum.
  std::string add_validator(std::uint8_t seed, std::uint64_t stake = 2'000'000'000) {
    validators.push_back({fixture_key(seed), stake});
    return fixture_node_id(seed);
  }
  // Marks the target cache stale so the next broadcast walks the peer table.
  void stale_cache() {
    std::unique_lock lock(net->target_cache->mutex);
    net->target_cache->value.refreshed_at = clock->now() - 1h;
  }
  Result<void, GossipError> broadcast(GossipMessage message) {
    auto result = runtime::run_to_completion(ctx, broadcast_gossip(net, std::move(message)));
    ctx.poll();
    return result;
  }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }
};

inline GossipMessage gossip_of(GossipMessageData data, std::string sender = "sender") {
  return new_gossip_message(std::move(sender), std::move(data));
}
inline GossipMessage text_message(std::string text) { return gossip_of(gossip::TextMessage{std::move(text)}); }
inline GossipMessage vote_message(std::uint64_t block_index) {
  gossip::Vote vote;
  vote.vote.block_index = block_index;
  vote.vote.block_hash = "hash" + std::to_string(block_index);
  vote.vote.validator_pubkey = fixture_node_id(1);
  return gossip_of(vote);
}

}  // namespace velta::network::testing
