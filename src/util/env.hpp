#pragma once
// Typed readers of environment variables. Each reader states its grammar exactly; a value
// that does not follow it, and an unset variable, give the default without a message.
//
// Unsigned grammar: an optional leading "+", then one or more ASCII digits, nothing else,
// no overflow of the target width. Trimming of surrounding white space happens only where
// the caller asks for it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velta::util {

enum class Trim : bool { no = false, yes = true };

// The process environment is read and written under one process-wide lock: the C library's
// setenv and unsetenv may move the table that a concurrent getenv walks. env_text,
// env_set and env_remove take it; code that reads or writes the environment anywhere else
// must do so before any other thread exists.

// The variable's text when set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(const char* name);

// Sets (replacing) or removes a variable under the environment lock. False when the C
// library refuses (an invalid name, or no memory).
bool env_set(const char* name, const std::string& value);
bool env_remove(const char* name);

// ASCII white space removed from both ends.
std::string_view trim_ascii(std::string_view text);

// Parses the unsigned grammar into 64 bits; nullopt on any deviation or overflow.
std::optional<std::uint64_t> parse_unsigned_u64(std::string_view text);

template <class T>
  requires std::is_unsigned_v<T>
std::optional<T> parse_unsigned(std::string_view text) {
  auto v = parse_unsigned_u64(text);
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

// Reads `name` with the unsigned grammar of width T; the default when unset or invalid.
template <class T>
  requires std::is_unsigned_v<T>
T env_unsigned(const char* name, T fallback, Trim trim = Trim::no) {
  auto text = env_text(name);
  if (!text) return fallback;
  std::string_view view = trim == Trim::yes ? trim_ascii(*text) : std::string_view(*text);
  return parse_unsigned<T>(view).value_or(fallback);
}

// A positive bounded count: the trimmed value with the unsigned grammar, else `fallback` (also
// for 0); then 1 when that is 0, else at most `max`. Read at every call.
std::uint64_t env_u64_clamped(const char* name, std::uint64_t fallback, std::uint64_t max);

// White space (the Unicode White_Space characters, ASCII blanks and line ends included)
// removed from both ends of UTF-8 text. Switch grammars below trim with this.
std::string_view trim_white_space(std::string_view text);

// Byte-wise comparison that folds only ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------
// On/off switches. Each grammar below is one function; all read the environment at every
// call. "Unset" includes a value that is not valid UTF-8; each function states what an
// unset variable gives. "Trimmed" means trim_white_space; "any case" folds ASCII letters.
// ---------------------------------------------------------------------------------------

// Trimmed value is "1", or "true" / "yes" in any case. Unset: false.
bool env_flag_enabled(const char* name);

// Trimmed value is "1", or "on" / "yes" / "true" in any case. Unset: false.
bool env_flag_enabled_or_on(const char* name);

// True unless the trimmed value is "0", or "no" / "off" / "false" in any case. Unset: true.
bool env_flag_default_on(const char* name);

// The text is exactly "1", "true", "TRUE", "yes" or "YES" (no trimming, no other case).
bool is_truthy_env_text(std::string_view text);

// Set, and is_truthy_env_text of the untrimmed value. Unset: false.
bool env_truthy_exact(const char* name);

// Trimmed value is exactly "1", "true", "TRUE", "yes" or "YES". Unset: false.
bool truthy_switch_strict(const char* name);

// Untrimmed value is exactly "1", "on", "ON", "yes", "YES", "true" or "TRUE". Unset: false.
bool env_flag_set(const char* name);

// Trimmed value is exactly "1", "on", "ON", "yes", "YES", "true" or "TRUE". Unset: false.
bool env_flag_set_trimmed(const char* name);

// Untrimmed value is exactly "1", or "true" in any case. Unset: false.
bool flag_one_or_true(const char* name);

// Untrimmed value is exactly "1", or "true" in any case. Unset: true.
bool flag_one_or_true_or_unset(const char* name);

// Untrimmed value is exactly "1", "true", "TRUE", "yes" or "YES". Unset: true.
bool env_truthy_exact_or_unset(const char* name);

// Value is anything other than exactly "1". Unset: true.
bool flag_not_one(const char* name);

// Value is non-empty after trimming. Unset: false.
bool flag_nonempty(const char* name);

// The node role as every reader of NODE_TYPE sees it: the role start-up fixed from the
// loaded configuration, else NODE_TYPE when set and valid UTF-8, else nothing. Start-up
// fixes the role only when the operator left NODE_TYPE unset; writing the variable instead
// would race with threads already reading the environment.
std::optional<std::string> node_type();
// Fixes the configured role once; a later call keeps the first role and returns false.
bool set_configured_node_type(std::string role);

// Low-resource database profile: env_flag_enabled for VELTA_LOW_RESOURCE or
// VELTA_LOW_RESOURCE_DB, or node_type() trimmed equal to "rpc" in any case.
bool is_low_resource_db();

// Whether RocksDB writes and WAL flushes that must survive a crash sync: always when
// VELTA_ROCKSDB_FORCE_SYNC is enabled; never in the low-resource profile; otherwise unless
// VELTA_ROCKSDB_RELAXED_SYNC is enabled. Reads the environment at every call.
bool wal_sync_enabled();

// Other names under which callers know the same grammars.
inline bool env_flag_truthy(const char* name) { return env_flag_enabled(name); }
inline bool env_flag_true(const char* name) { return env_flag_enabled(name); }
inline bool env_flag_is_true(const char* name) { return env_flag_enabled(name); }
inline bool env_truthy(const char* name) { return env_flag_enabled(name); }
inline bool flag_truthy_folded(const char* name) { return env_flag_enabled_or_on(name); }
inline bool flag_truthy(const char* name) { return env_flag_set(name); }
inline bool low_resource_profile_enabled() { return is_low_resource_db(); }
inline bool is_low_resource_mode() { return is_low_resource_db(); }
inline bool low_resource_mode() { return is_low_resource_db(); }
inline bool low_resource_db_mode() { return is_low_resource_db(); }

}  // namespace velta::util
