#pragma once
// A peer registry on a hand-moved clock for the peer and network report tests, and report
// sources that read it (and nothing of the process).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "network/memory_connection.hpp"
#include "network/peer_manager.hpp"
#include "network/quic_transport.hpp"
#include "node/config.hpp"
#include "network/clock_world.hpp"

namespace velta::api::test {

using namespace std::chrono_literals;

struct PeerRig {
  network::PeerClock::time_point t = network::PeerClock::time_point{} + 1000h;
  std::shared_ptr<network::QuicTransport> transport;  // null: no transport linked
  std::shared_ptr<network::PeerManager> manager = std::make_shared<network::PeerManager>(
      std::make_shared<node::NodeConfig>(), nullptr, [this] { return t; }, [this] { return transport; });
  bool installed = true;  // false: no gossip network yet
  std::optional<PeerSnapshotView> snapshot;
  std::optional<ApiSnapshot> api_snapshot = ApiSnapshot{};
  std::uint64_t pending = 0;

  // A record last seen `ago` before now.
  network::PeerInfo& add(const std::string& id, network::PeerClock::duration ago = 0s) {
    manager->peers().insert_or_assign(id, network::PeerInfo(id, t - ago));
    network::PeerInfo* out = nullptr;
    manager->peers().update(id, [&](network::PeerInfo& p) { out = &p; });
    return *out;
  }
  // The same with a gossip state (connected while heard within 45 s).
  network::PeerInfo& add_gossip(const std::string& id, network::PeerClock::duration ago = 0s) {
    auto& p = add(id, ago);
    p.gossip_state = network::GossipPeerState{*network::SocketAddr::parse("10.0.0.9:8001")};
    return p;
  }
  // The same with a QUIC connection, open or closed.
  network::PeerInfo& add_quic(const std::string& id, bool open, network::PeerClock::duration ago = 0s) {
    auto& p = add(id, ago);
    auto addr = *network::SocketAddr::parse("10.0.0.7:9001");
    auto connection = network::make_memory_connection(addr);
    if (!open) connection->close(0, "gone");
    p.quic_state = network::QuicPeerState{addr, connection, false};
    return p;
  }

  NetworkReportSources sources() {
    NetworkReportSources s;
    s.status = StatusSources{};
    s.status.peer_manager = [this] { return installed ? manager : nullptr; };
    s.status.peer_snapshot = [this]() -> runtime::Task<std::optional<PeerSnapshotView>> { co_return snapshot; };
    s.status.now_secs = [] { return std::int64_t{1'700'000'000}; };
    s.snapshot = [this] { return api_snapshot; };
    s.pending_transactions = [this] { return pending; };
    s.published_tx_cap = [] { return std::uint64_t{0}; };
    s.fresh_tx_cap = [] { return std::uint64_t{256}; };
    s.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
    return s;
  }
};

// Replies computed on a private io_context whose timers run on a paused test clock.
struct ClockedReplies : network::testing::ClockWorld {
  // Starts `reply` (whose arguments outlive it); `out` is set once it answers.
  void start(runtime::Task<http::Response> reply, std::optional<http::Response>& out) {
    auto call = [](runtime::Task<http::Response> r, std::optional<http::Response>& o) -> runtime::Task<void> {
      o.emplace(co_await std::move(r));
    };
    boost::asio::co_spawn(ctx, call(std::move(reply), out), boost::asio::detached);
    settle();
  }
  // Settles until `out` is set; false after `tries`.
  bool settle_until(const std::optional<http::Response>& out, int tries = 2'000) {
    for (int i = 0; i < tries && !out; ++i) settle();
    return out.has_value();
  }
};

inline nlohmann::json reply_body(const http::Response& r) { return nlohmann::json::parse(r.body); }

}  // namespace velta::api::test
