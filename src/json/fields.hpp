#pragma once
// Value rules shared by the record readers: integers of a given width, texts, byte lists,
// fixed byte arrays, enumerations by variant name, and the 64-byte signature array.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/bytes.hpp"

namespace velta::json {

// Stores a read value into `dst`, or passes the error on.
template <class T, class U>
JStatus assign(T& dst, JResult<U>&& r) {
  if (!r) return Err(std::move(r.error()));
  dst = std::move(*r);
  return {};
}

// A JSON integer 0..max(T); `type_name` ("u64", "u8", ...) names it in errors. A negative
// integer is an invalid value, a fraction, exponent or larger magnitude an invalid type.
template <class T>
  requires std::is_unsigned_v<T>
JResult<T> read_unsigned(Reader& r, std::string_view type_name) {
  auto n = r.read_number(type_name);
  if (!n) return Err(std::move(n.error()));
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u > std::numeric_limits<T>::max()) return Err(r.error(invalid_value_message(n->describe(), type_name)));
      return static_cast<T>(n->u);
    case Number::Type::Negative:
      return Err(r.error(invalid_value_message(n->describe(), type_name)));
    case Number::Type::Float:
      break;
  }
  return Err(r.error(invalid_type_message(n->describe(), type_name)));
}

inline JResult<std::uint64_t> read_u64(Reader& r) { return read_unsigned<std::uint64_t>(r, "u64"); }
inline JResult<std::uint32_t> read_u32(Reader& r) { return read_unsigned<std::uint32_t>(r, "u32"); }
inline JResult<std::uint16_t> read_u16(Reader& r) { return read_unsigned<std::uint16_t>(r, "u16"); }
inline JResult<std::uint8_t> read_u8(Reader& r) { return read_unsigned<std::uint8_t>(r, "u8"); }
inline JResult<std::string> read_text(Reader& r) { return r.read_string("a string"); }
inline JResult<bool> read_bool(Reader& r) { return r.read_bool("a boolean"); }

// null gives nullopt; anything else is read by `fn`.
template <class F>
auto read_optional(Reader& r, F&& fn) -> JResult<std::optional<typename decltype(fn(r))::value_type>> {
  using T = typename decltype(fn(r))::value_type;
  auto is_null = r.take_null();
  if (!is_null) return Err(std::move(is_null.error()));
  if (*is_null) return std::optional<T>{};
  auto v = fn(r);
  if (!v) return Err(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// A JSON array of any length, each element read by `fn`.
template <class F>
auto read_list(Reader& r, F&& fn) -> JResult<std::vector<typename decltype(fn(r))::value_type>> {
  using T = typename decltype(fn(r))::value_type;
  if (auto st = r.enter_array("a sequence"); !st) return Err(std::move(st.error()));
  std::vector<T> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return out;
    auto v = fn(r);
    if (!v) return Err(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

// Array of byte values 0..255, any length.
JResult<Bytes> read_byte_list(Reader& r);
JResult<std::vector<std::string>> read_text_list(Reader& r);
JResult<std::vector<std::uint64_t>> read_u64_list(Reader& r);

// Array of exactly `out.size()` byte values: fewer is "invalid length {}, expected an array
// of length {}", more is "trailing characters".
JStatus read_byte_array_into(Reader& r, std::span<std::uint8_t> out);

template <std::size_t N>
JResult<std::array<std::uint8_t, N>> read_byte_array(Reader& r) {
  std::array<std::uint8_t, N> out{};
  if (auto st = read_byte_array_into(r, out); !st) return Err(std::move(st.error()));
  return out;
}

// A variant name as a string, or an object whose only key is the name and whose value is
// null. Returns the variant's index in `names`. Unknown names fail with
// "unknown variant `{}`, expected one of `A`, `B`, ...".
JResult<std::size_t> read_enum(Reader& r, std::span<const std::string_view> names, std::string_view enum_name);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// A 32-byte value as a string of exactly 64 hexadecimal digits (either case).
JResult<Hash32> read_hex_hash32(Reader& r);

// A 64-byte signature as an array of exactly 64 byte values: the whole array is read first,
// then its length checked ("expected 64 bytes for signature").
JResult<std::array<std::uint8_t, 64>> parse_signature64(Reader& r);

}  // namespace velta::json
