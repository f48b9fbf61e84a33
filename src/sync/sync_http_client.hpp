#pragma once
// The plain GET the node uses to ask its sync peers for blocks over HTTP: one request per
// call, a total time-out, a cap on the body read, and the block fetches built on it
// (`/api/block_by_hash`, `/api/blocks_by_slot`). Peer entries are operator-written addresses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::sync {

inline constexpr auto BLOCK_BY_HASH_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto BLOCKS_BY_SLOT_TIMEOUT = std::chrono::seconds(10);
// The largest reply body read from a peer; a longer one fails the request.
inline constexpr std::size_t SYNC_HTTP_MAX_BODY = 32 * 1024 * 1024;

struct SyncHttpReply {
  unsigned status = 0;
  std::string body;
};

// host[:port] of a peer entry: surrounding blanks, a leading "http://" or "https://",
// everything up to its last '@' (and the blanks after it) and trailing '/' removed.
std::string normalize_sync_peer(std::string_view entry);

// `text` for a URL query value: unreserved characters as they stand, every other byte as %XX.
std::string percent_encode_query(std::string_view text);

// GET http://{peer}{target} within `timeout` (resolve, connect, write and read together),
// from VELTA_HTTP_SYNC_BIND_IP when that is set. With `read_body` false only the status line
// and headers are read. Errors: the transport's message, "request timed out after {} ms",
// "response body exceeds {} bytes".
runtime::Task<Result<SyncHttpReply>> sync_http_get(std::string peer, std::string target, runtime::Duration timeout,
                                                   bool read_body = true, std::size_t max_body = SYNC_HTTP_MAX_BODY);

// The blocks of GET "http://{peer}/api/block_by_hash?hash={hash}" (5 s; the hash percent-
// encoded). Errors: "block_by_hash fetch from {} failed: {}", "Peer {} returned HTTP {}",
// "failed to parse block_by_hash response from {}: {}".
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_block_by_hash(std::string peer, std::string hash);

// The blocks of GET "http://{peer}/api/blocks_by_slot?from={from}&to={to}" (10 s). Any failure:
// "Peer {} could not provide blocks over HTTP or QUIC" (no QUIC sync request is made yet).
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                               std::uint64_t to);

}  // namespace velta::sync
