#pragma once
// The slot of one connected peer, asked over a bidirectional stream: one SlotQuery message
// out, one SlotResponse back (at most kSlotReplyLimit bytes, within SLOT_QUERY_TIMEOUT_MS).
// Failures come back as text for the caller to log; nothing is retried.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "network/quic_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr const char* kSlotQueryTimeoutVar = "SLOT_QUERY_TIMEOUT_MS";
inline constexpr std::size_t kSlotReplyLimit = 8192;
inline constexpr std::chrono::milliseconds kSlotQueryDefaultTimeout{4000};
inline constexpr std::chrono::milliseconds kSlotQueryMinTimeout{500};
inline constexpr std::chrono::milliseconds kSlotQueryMaxTimeout{15000};

// SLOT_QUERY_TIMEOUT_MS (read at every query): unsigned milliseconds, "+" allowed; unset or
// not a number is 4000; then kept within 500..15000.
std::chrono::milliseconds slot_query_timeout(const std::optional<std::string>& value);
std::chrono::milliseconds slot_query_timeout();

// What the query reaches besides the connection; unset members take the process-wide ones.
struct SlotQueryServices {
  std::function<std::string()> own_id;  // get_node_id
  // The registry's live connection to a peer id (the gossip network's peer table); null: none.
  std::function<std::shared_ptr<QuicConnection>(const std::string& peer_id)> registry_connection;
};

// The peer's current slot, or the failing step's text. A stream that cannot be opened on
// `connection` is opened on the registry's connection to `peer_id` instead, when there is one.
runtime::Task<Result<std::uint64_t, std::string>> query_peer_slot(std::shared_ptr<QuicConnection> connection,
                                                                  std::string peer_id,
                                                                  SlotQueryServices services = {});

}  // namespace velta::network
