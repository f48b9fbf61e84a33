#include "api/network_diagnostics.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "api/route_frame.hpp"
#include "network/gossip_network.hpp"
#include "network/singletons.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::uint64_t kShouldBeConnectedSecs = 30;
constexpr std::uint64_t kStaleConnectionSecs = 60;

json diagnostics_text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json diagnostics_peer(const std::string& id, const network::PeerInfo& p, network::PeerClock::time_point now) {
  const bool active = p.is_connected(now);
  const std::uint64_t seen = peer_seen_secs(p, now);
  const char* diagnosis = !active && p.quic_state ? "has_quic_state_but_no_active_connection"
                          : !active && p.quic_addr ? "has_address_but_no_connection_established"
                          : active                 ? "connection_active"
                                                   : "no_connection_info";
  return json{{"connection_analysis",
               json{{"diagnosis", diagnosis},
                    {"should_be_connected", p.quic_state.has_value() && seen < kShouldBeConnectedSecs},
                    {"stale_connection", seen > kStaleConnectionSecs}}},
              {"has_gossip_state", p.gossip_state.has_value()},
              {"has_quic_state", p.quic_state.has_value()},
              {"is_connected_method", active},
              {"last_seen_seconds", seen},
              {"peer_id", id},
              {"quic_addr", diagnostics_text_or_null(peer_addr_text(p.quic_addr))},
              {"quic_connection_active", p.quic_state && p.quic_state->connection != nullptr},
              {"score", p.score.load()},
              {"udp_addr", diagnostics_text_or_null(peer_addr_text(p.udp_addr))}};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(t - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = static_cast<std::uint64_t>(clock.subseconds().count());
  if (nanos % 1'000'000'000 == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

http::Response network_diagnostics_report(const NetworkReportSources& sources) {
  auto manager = sources.status.peer_manager ? sources.status.peer_manager() : nullptr;
  // Without one the gossip network is not installed: a start-up ordering fault that ends the process.
  if (!manager) manager = network::get_gossip_network()->peer_manager;
  const auto now = manager->now();

  std::vector<network::PeerInfo> copies;
  manager->peers().for_each([&](const std::string&, const network::PeerInfo& p) { copies.push_back(p); });
  const std::string timestamp = rfc3339_utc(sources.wall_now ? sources.wall_now() : std::chrono::system_clock::now());

  std::uint64_t connected = 0, with_quic = 0, with_gossip = 0;
  for (const auto& p : copies) {
    if (p.is_connected(now)) ++connected;
    if (p.quic_state) ++with_quic;
    if (p.gossip_state) ++with_gossip;
  }
  const std::uint64_t total = peer_table_count(*manager);

  json analysis = json::array();
  manager->peers().for_each(
      [&](const std::string& id, const network::PeerInfo& p) { analysis.push_back(diagnostics_peer(id, p, now)); });
  return json_reply(json{{"detailed_peer_analysis", std::move(analysis)},
                         {"peer_manager_stats",
                          json{{"connected_peers", connected},
                               {"peers_with_gossip_state", with_gossip},
                               {"peers_with_quic_state", with_quic},
                               {"total_peers", total}}},
                         {"timestamp", timestamp}});
}

http::Handler network_diagnostics_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return network_diagnostics_report(sources);
  };
}

}  // namespace velta::api
