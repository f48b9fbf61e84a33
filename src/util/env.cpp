#include "util/env.hpp"

#include "util/env_exact_switch.hpp"

#include "util/set_once.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

namespace velta::util {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Unicode White_Space code points.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point of a well-formed sequence of `len` bytes at `p`.
std::uint32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  auto c = static_cast<unsigned char>(s[pos]);
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  return cp;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (auto a : accepted) {
    if (value == a) return true;
  }
  return false;
}

bool one_of_ignore_case(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (auto a : accepted) {
    if (equals_ignore_ascii_case(value, a)) return true;
  }
  return false;
}

// Applies `rule` to the variable's text; `unset` when the variable is unset or not UTF-8.
template <class Rule>
bool with_env(const char* name, bool unset, Rule rule) {
  auto text = env_text(name);
  if (!text) return unset;
  return rule(std::string_view(*text));
}

std::mutex& util_env_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  std::string copy;
  {
    std::lock_guard guard(util_env_lock());
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    copy = raw;
  }
  if (!is_valid_utf8(copy)) return std::nullopt;
  return copy;
}

bool env_set(const char* name, const std::string& value) {
  std::lock_guard guard(util_env_lock());
  return ::setenv(name, value.c_str(), 1) == 0;
}

bool env_remove(const char* name) {
  std::lock_guard guard(util_env_lock());
  return ::unsetenv(name) == 0;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_unsigned_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t env_u64_clamped(const char* name, std::uint64_t fallback, std::uint64_t max) {
  std::uint64_t value = fallback;
  if (auto text = env_text(name)) {
    auto parsed = parse_unsigned_u64(trim_white_space(*text));
    if (parsed && *parsed != 0) value = *parsed;
  }
  return value == 0 ? 1 : std::min(value, max);
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forward while the code point is white space.
  while (!text.empty()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
    if (len == 0 || len > text.size() || !is_white_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the lead byte of the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::size_t len = sequence_length(static_cast<unsigned char>(text[start]));
    if (len != text.size() - start || !is_white_space(decode_at(text, start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool env_flag_enabled(const char* name) {
  return with_env(name, false, [](std::string_view v) {
    v = trim_white_space(v);
    return v == "1" || one_of_ignore_case(v, {"true", "yes"});
  });
}

bool env_flag_enabled_or_on(const char* name) {
  return with_env(name, false, [](std::string_view v) {
    v = trim_white_space(v);
    return v == "1" || one_of_ignore_case(v, {"on", "yes", "true"});
  });
}

bool env_flag_default_on(const char* name) {
  return with_env(name, true, [](std::string_view v) {
    v = trim_white_space(v);
    return !(v == "0" || one_of_ignore_case(v, {"no", "off", "false"}));
  });
}

bool is_truthy_env_text(std::string_view text) { return one_of(text, {"1", "true", "TRUE", "yes", "YES"}); }

bool env_truthy_exact(const char* name) { return with_env(name, false, is_truthy_env_text); }

bool truthy_switch_strict(const char* name) {
  return with_env(name, false, [](std::string_view v) { return is_truthy_env_text(trim_white_space(v)); });
}

namespace {
bool on_word_exact(std::string_view v) { return one_of(v, {"1", "on", "ON", "yes", "YES", "true", "TRUE"}); }
}  // namespace

bool env_flag_set(const char* name) { return with_env(name, false, on_word_exact); }

bool env_flag_set_trimmed(const char* name) {
  return with_env(name, false, [](std::string_view v) { return on_word_exact(trim_white_space(v)); });
}

bool flag_one_or_true(const char* name) {
  return with_env(name, false, [](std::string_view v) { return v == "1" || equals_ignore_ascii_case(v, "true"); });
}

bool flag_one_true_exact(const char* name) {
  return with_env(name, false, [](std::string_view v) { return v == "1" || v == "true" || v == "TRUE"; });
}

bool flag_one_or_true_or_unset(const char* name) {
  return with_env(name, true, [](std::string_view v) { return v == "1" || equals_ignore_ascii_case(v, "true"); });
}

bool env_truthy_exact_or_unset(const char* name) { return with_env(name, true, is_truthy_env_text); }

bool flag_not_one(const char* name) {
  return with_env(name, true, [](std::string_view v) { return v != "1"; });
}

bool flag_nonempty(const char* name) {
  return with_env(name, false, [](std::string_view v) { return !trim_white_space(v).empty(); });
}

namespace {
SetOnce<std::string> configured_node_type_cell{"configured NODE_TYPE"};
}  // namespace

std::optional<std::string> node_type() {
  if (const std::string* role = configured_node_type_cell.get()) return *role;
  return env_text("NODE_TYPE");
}

bool set_configured_node_type(std::string role) { return configured_node_type_cell.set(std::move(role)); }

bool is_low_resource_db() {
  if (env_flag_enabled("VELTA_LOW_RESOURCE") || env_flag_enabled("VELTA_LOW_RESOURCE_DB")) return true;
  auto role = node_type();
  return role && equals_ignore_ascii_case(trim_white_space(*role), "rpc");
}

bool wal_sync_enabled() {
  if (env_flag_enabled("VELTA_ROCKSDB_FORCE_SYNC")) return true;
  if (is_low_resource_db()) return false;
  return !env_flag_enabled("VELTA_ROCKSDB_RELAXED_SYNC");
}

}  // namespace velta::util
