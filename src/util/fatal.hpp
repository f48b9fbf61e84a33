#pragma once
// The one fatal-exit path. A condition the node cannot survive ends the process here:
// the record "[FATAL] context={} code={} detail={}" is logged, the main database's
// write-ahead log is flushed through the registered hook, and after a 200 ms pause for the
// log output the process exits with the code. The graceful shutdown does not run.
//
// Exit codes in use: 1 in general; 70, 71 for the QUIC client endpoint; 80, 81 for the
// ledger database; 91 for the production heartbeat.

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace velta::util {

// Flushes the main database's write-ahead log; `sync` asks for the log file to be synced
// to disk. Returns the database's error text on failure.
using WalFlushHook = Status (*)(bool sync);

// Fills the process-wide flush slot (the database layer does so once the main database is
// open); nullptr empties it. With an empty slot the fatal path skips the flush.
void set_wal_flush_hook(WalFlushHook hook) noexcept;

// Ends the process with `code`. Safe from any thread. The first caller runs the whole path;
// a caller on another thread meanwhile writes "[FATAL-REENTRANT] context={} detail={}" to
// standard error and waits for the first caller to end the process. A call nested inside
// the path on the same thread (for instance from the flush hook) writes that line and exits
// at once with its own code.
[[noreturn]] void fatal_error(std::string_view context, std::string_view detail,
                              std::int32_t code) noexcept;

// The durability rule for the fatal flush: synchronous when VELTA_ROCKSDB_FORCE_SYNC is
// true-like; otherwise asynchronous under the low-resource database profile
// (VELTA_LOW_RESOURCE or VELTA_LOW_RESOURCE_DB true-like, or NODE_TYPE "rpc" in any case,
// trimmed); otherwise synchronous unless VELTA_ROCKSDB_RELAXED_SYNC is true-like.
// True-like: set and, trimmed, "1", or "true" or "yes" in any case.
bool fatal_flush_is_sync();

}  // namespace velta::util
