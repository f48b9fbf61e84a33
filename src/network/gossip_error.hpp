#pragma once
#include "util/debug_text.hpp"
// Errors of a gossip broadcast. Header-only so that the shared error type can wrap it
// without linking the network library.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velta::network {

enum class GossipErrorKind : std::uint8_t {
  NoPeersAvailable,
  NoConnectedPeers,
  SerializationFailed,  // detail
  StreamOpenFailed,     // peer, detail
  SendFailed,           // peer, detail
  StreamFinishFailed,   // peer, detail
  NoFuturesCreated,
  TaskJoin,                 // detail
  BroadcastPartialFailure,  // errors
};

struct GossipError {
  GossipErrorKind kind = GossipErrorKind::NoPeersAvailable;
  std::string peer;
  std::string detail;
  std::vector<GossipError> errors;

  bool operator==(const GossipError&) const = default;

  static GossipError no_peers_available() { return {GossipErrorKind::NoPeersAvailable, {}, {}, {}}; }
  static GossipError no_connected_peers() { return {GossipErrorKind::NoConnectedPeers, {}, {}, {}}; }
  static GossipError serialization_failed(std::string d) {
    return {GossipErrorKind::SerializationFailed, {}, std::move(d), {}};
  }
  static GossipError stream_open_failed(std::string p, std::string d) {
    return {GossipErrorKind::StreamOpenFailed, std::move(p), std::move(d), {}};
  }
  static GossipError send_failed(std::string p, std::string d) {
    return {GossipErrorKind::SendFailed, std::move(p), std::move(d), {}};
  }
  static GossipError stream_finish_failed(std::string p, std::string d) {
    return {GossipErrorKind::StreamFinishFailed, std::move(p), std::move(d), {}};
  }
  static GossipError no_futures_created() { return {GossipErrorKind::NoFuturesCreated, {}, {}, {}}; }
  static GossipError task_join(std::string d) { return {GossipErrorKind::TaskJoin, {}, std::move(d), {}}; }
  static GossipError broadcast_partial_failure(std::vector<GossipError> errs) {
    return {GossipErrorKind::BroadcastPartialFailure, {}, {}, std::move(errs)};
  }

  // Text form shown to operators.
  std::string to_string() const {
    switch (kind) {
      case GossipErrorKind::NoPeersAvailable:
        return "No peers available for gossip broadcast";
      case GossipErrorKind::NoConnectedPeers:
        return "No connected peers available";
      case GossipErrorKind::SerializationFailed:
        return "Failed to serialize gossip message: " + detail;
      case GossipErrorKind::StreamOpenFailed:
        return "Failed to open QUIC stream to " + peer + ": " + detail;
      case GossipErrorKind::SendFailed:
        return "Failed to send gossip to " + peer + ": " + detail;
      case GossipErrorKind::StreamFinishFailed:
        return "Failed to finish stream to " + peer + ": " + detail;
      case GossipErrorKind::NoFuturesCreated:
        return "No futures created for gossip broadcast";
      case GossipErrorKind::TaskJoin:
        return "Join error in gossip task: " + detail;
      case GossipErrorKind::BroadcastPartialFailure: {
        std::string out = "Partial broadcast failure (" + std::to_string(errors.size()) + " errors)";
        if (!errors.empty()) {
          out += ": ";
          std::size_t shown = errors.size() < 3 ? errors.size() : 3;
          for (std::size_t i = 0; i < shown; ++i) {
            if (i != 0) out += ", ";
            out += errors[i].to_string();
          }
          if (errors.size() >= 4) out += ", ...";
        }
        return out;
      }
    }
    return {};
  }

  // Diagnostic form: the variant name with its fields in parentheses.
  std::string debug_string() const;
};

std::string_view gossip_error_kind_name(GossipErrorKind kind);

inline std::string_view gossip_error_kind_name(GossipErrorKind kind) {
  switch (kind) {
    case GossipErrorKind::NoPeersAvailable: return "NoPeersAvailable";
    case GossipErrorKind::NoConnectedPeers: return "NoConnectedPeers";
    case GossipErrorKind::SerializationFailed: return "SerializationFailed";
    case GossipErrorKind::StreamOpenFailed: return "StreamOpenFailed";
    case GossipErrorKind::SendFailed: return "SendFailed";
    case GossipErrorKind::StreamFinishFailed: return "StreamFinishFailed";
    case GossipErrorKind::NoFuturesCreated: return "NoFuturesCreated";
    case GossipErrorKind::TaskJoin: return "TaskJoin";
    case GossipErrorKind::BroadcastPartialFailure: return "BroadcastPartialFailure";
  }
  return "?";
}

inline std::string GossipError::debug_string() const {
  std::string out(gossip_error_kind_name(kind));
  switch (kind) {
    case GossipErrorKind::SerializationFailed:
    case GossipErrorKind::TaskJoin:
      out += "(" + util::debug_quote(detail) + ")";
      break;
    case GossipErrorKind::StreamOpenFailed:
    case GossipErrorKind::SendFailed:
    case GossipErrorKind::StreamFinishFailed:
      out += "(" + util::debug_quote(peer) + ", " + util::debug_quote(detail) + ")";
      break;
    case GossipErrorKind::BroadcastPartialFailure: {
      out += "([";
      for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i != 0) out += ", ";
        out += errors[i].debug_string();
      }
      out += "])";
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace velta::network
