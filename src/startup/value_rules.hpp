#pragma once
// Shared value rules of the start-up body: switch predicates, value defaults, port parsing,
// host resolution and the error texts of the stages that can end start-up.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "runtime/thread.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace velta::startup {

// Switch predicates (util/env.hpp). An unset variable or one that is not valid UTF-8 is
// off, except for flag_not_one, for which it is on.
//   flag_not_one        anything but exactly "1"                     VELTA_CONSENSUS_PORT_DISABLE
//   flag_truthy         exactly "1" "on" "ON" "yes" "YES" "true" "TRUE"  DISABLE_NAT_MAPPING, VELTA_RELAY
//   flag_nonempty       non-empty after trimming                     PUBLIC_ENDPOINT
//   flag_one_or_true    exactly "1", or "true" in any case           VELTA_EVM_WIPE
//   flag_truthy_folded  trimmed "1", or "on" "yes" "true" in any case  VELTA_DISABLE_MDNS
using util::flag_nonempty;
using util::flag_not_one;
using util::flag_one_or_true;
using util::flag_truthy;
using util::flag_truthy_folded;

// Unsigned 16-bit decimal: optional leading "+", then digits only, at most 65535. Empty
// text, a lone sign, a "-", any other character (white space included) or overflow: nothing.
std::optional<std::uint16_t> parse_port(std::string_view text);

// No text: nothing; otherwise parse_port, a failure giving nothing.
std::optional<std::uint16_t> parse_optional_port(std::optional<std::string_view> text);

// A host that is an IPv4 or IPv6 address text is returned unchanged. Otherwise the host and
// port are resolved through the system resolver and the first address of its answer
// (IPv4 or IPv6) is returned as text; "127.0.0.1" when it finds nothing or fails. Blocks.
std::string resolve_host_ip(const std::string& host, std::uint16_t port);

// Defaults for missing values.
std::string default_local_ip(std::optional<std::string> ip);                 // "127.0.0.1"
std::string default_node_label(std::optional<std::string> node_id);          // "unknown-node"
std::string default_node_type(std::optional<std::string> node_type);         // "fullnode"
std::uint64_t default_genesis_time(std::optional<std::uint64_t> unix_secs);  // now, UTC seconds

// The first 8 characters of a hash text, or the whole text when shorter.
std::string_view short_hash(std::string_view hash);

// Errors that end start-up: `return port_allocation_error(e);` from a Result function.
Unexpected<std::string> port_allocation_error(std::string_view message);    // "allocate ports: {}"
Unexpected<std::string> genesis_preflight_error(std::string_view message);  // "Darid-Arozer genesis preflight failed: {}"
Unexpected<std::string> replay_error(std::string_view message);             // the message itself

// A condition that ends the process through the fatal-exit path
// (util::fatal_error(context, detail, code)).
struct FatalExit {
  std::string context;
  int code = 1;
  std::string detail;
};

FatalExit production_thread_fatal(std::string_view cause);     // "Block Production", code 1
FatalExit heartbeat_watchdog_fatal(std::string_view cause);    // "Production Heartbeat", code 91

// Start `body` on a new OS thread named "block-production" / "prod-heartbeat-watchdog"
// (cut to the 15 characters Linux keeps; default stack size). When the thread cannot be
// created the process ends through the fatal-exit path with the FatalExit above.
runtime::NativeThread spawn_production_thread_or_exit(std::function<void()> body);
runtime::NativeThread spawn_heartbeat_watchdog_or_exit(std::function<void()> body);

// Clears the start-up mode switch STARTUP_SYNC (it lives in the process; the environment is
// left as it was).
void clear_startup_sync_flag();

}  // namespace velta::startup
