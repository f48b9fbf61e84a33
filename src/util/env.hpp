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

// The variable's text when set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(const char* name);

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

}  // namespace velta::util
