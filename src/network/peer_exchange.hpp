#pragma once
// The client half of peer exchange: asks a connected peer for the peers it knows.
//
// On a fresh bidirectional stream it writes "GET_PEERS", finishes its side and reads the reply
// to its end (at most 2 MiB): an 8-byte count, then per text an 8-byte length and its UTF-8
// bytes; bytes after the last text are ignored. The read has no deadline of its own: callers
// race it with one.

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::string_view kPexRequest = "GET_PEERS";
inline constexpr std::size_t kPexReplyLimit = 2'097'152;

// The distinct texts of the reply, or one of "PEX open_bi to {} failed: {}", "PEX write
// GET_PEERS to {} failed: {}", "PEX finish GET_PEERS to {} failed: {}", "PEX read GET_PEERS
// response from {} failed: {}", "PEX invalid GET_PEERS response from {}: {}" (`peer` names the
// peer in them). Logs nothing; the connection stays open.
runtime::Task<Result<std::set<std::string>, std::string>> pex_request_peers(std::shared_ptr<QuicConnection> connection,
                                                                            SocketAddr peer);

}  // namespace velta::network
