#include "network/connection_tie_breaker.hpp"

#include <algorithm>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

const char* tie_direction(bool inbound) { return inbound ? "inbound" : "outbound"; }

}  // namespace

bool id_sorts_before(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

TieBreak break_connection_tie(PeerInfo& record, std::string_view own_id, QuicConnection& offered, bool offered_inbound,
                              PeerClock::time_point now) {
  const auto peer = util::char_prefix(record.node_id, 8);
  auto& existing = record.quic_state->connection;
  if (!existing || existing->close_reason()) {
    VLOG_INFO(kPeerManagerLogTarget, "🔄 Existing connection to {} is dead, accepting new", peer);
    return TieBreak::adopt;
  }
  const bool am_lower = id_sorts_before(own_id, record.node_id);
  const bool ex = record.quic_state->is_inbound;
  const bool nw = offered_inbound;
  if (ex == nw) {
    VLOG_INFO(kPeerManagerLogTarget, "🛡️ [TIE-BREAKER] Same direction {} for {} - keeping existing healthy connection",
              tie_direction(nw), peer);
    offered.close(kCloseKeptExisting, kTieBreakerSameDirection);
  } else if (nw == am_lower) {
    // Preferred is the connection the lower node opened: outbound here when this node is lower.
    VLOG_INFO(kPeerManagerLogTarget,
              "🛡️ [TIE-BREAKER] Rejecting {} connection to {} (am_lower={}, existing={}, new={}). Keeping existing.",
              tie_direction(nw), peer, am_lower, tie_direction(ex), tie_direction(nw));
    offered.close(kCloseKeptExisting, kTieBreakerKeepExisting);
  } else {
    VLOG_INFO(kPeerManagerLogTarget, "🔄 [TIE-BREAKER] Replacing {} with {} connection to {} (am_lower={})",
              tie_direction(ex), tie_direction(nw), peer, am_lower);
    existing->close(kCloseReplaced, kTieBreakerReplacement);
    return TieBreak::adopt;
  }
  record.dial_suppressed_until = now + kTieBreakerDialHoldOff;
  VLOG_INFO(kPeerManagerLogTarget, "🛡️ [TIE-BREAKER] Suppressing dial to {} for 5s after rejection", peer);
  return TieBreak::keep_existing;
}

}  // namespace velta::network
