#include "json/fields.hpp"

namespace velta::json {

JResult<Bytes> read_byte_list(Reader& r) {
  if (auto st = r.enter_array("a sequence"); !st) return Err(std::move(st.error()));
  Bytes out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return out;
    auto b = read_u8(r);
    if (!b) return Err(std::move(b.error()));
    out.push_back(*b);
  }
}

JResult<std::vector<std::string>> read_text_list(Reader& r) { return read_list(r, read_text); }

JResult<std::vector<std::uint64_t>> read_u64_list(Reader& r) { return read_list(r, read_u64); }

JStatus read_byte_array_into(Reader& r, std::span<std::uint8_t> out) {
  std::string expected = "an array of length " + std::to_string(out.size());
  if (auto st = r.enter_array(expected); !st) return st;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto more = r.next_element();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return Err(r.error(invalid_length_message(i, expected)));
    auto b = read_u8(r);
    if (!b) return Err(std::move(b.error()));
    out[i] = *b;
  }
  return r.end_array();
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected ";
  if (names.empty()) return out + "no variants";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

JResult<std::size_t> read_enum(Reader& r, std::span<const std::string_view> names, std::string_view enum_name) {
  std::string expected = "enum ";
  expected += enum_name;
  auto kind = r.peek();
  if (!kind) return Err(std::move(kind.error()));
  auto lookup = [&](const std::string& name) -> JResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return Err(r.error(unknown_variant_message(name, names)));
  };
  if (*kind == Kind::String) {
    auto name = r.read_string(expected);
    if (!name) return Err(std::move(name.error()));
    return lookup(*name);
  }
  if (*kind != Kind::Object) return Err(r.invalid_type(expected));
  if (auto st = r.enter_object(expected); !st) return Err(std::move(st.error()));
  auto key = r.next_key();
  if (!key) return Err(std::move(key.error()));
  if (!key->has_value()) return Err(r.error(invalid_length_message(0, "a map with a single key")));
  auto index = lookup(**key);
  if (!index) return index;
  auto is_null = r.take_null();
  if (!is_null) return Err(std::move(is_null.error()));
  if (!*is_null) return Err(r.invalid_type("unit variant"));
  auto end = r.next_key();
  if (!end) return Err(std::move(end.error()));
  if (end->has_value()) return Err(r.error("expected `}`"));
  return index;
}

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether two bytes form valid UTF-8 on their own (two ASCII bytes or one 2-byte sequence).
bool pair_is_utf8(unsigned char a, unsigned char b) {
  if (a < 0x80 && b < 0x80) return true;
  return a >= 0xC2 && a <= 0xDF && (b & 0xC0) == 0x80;
}

}  // namespace

JResult<Hash32> read_hex_hash32(Reader& r) {
  auto text = r.read_string("a string");
  if (!text) return Err(std::move(text.error()));
  if (text->size() != 64) {
    return Err(r.error("hex string must be 64 characters, got " + std::to_string(text->size())));
  }
  Hash32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto a = static_cast<unsigned char>((*text)[2 * i]);
    auto b = static_cast<unsigned char>((*text)[2 * i + 1]);
    if (!pair_is_utf8(a, b)) return Err(r.error("invalid utf8"));
    int hi = hex_digit(a), lo = hex_digit(b);
    if (hi < 0 || lo < 0) return Err(r.error("invalid hex"));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

JResult<std::array<std::uint8_t, 64>> parse_signature64(Reader& r) {
  auto list = read_byte_list(r);
  if (!list) return Err(std::move(list.error()));
  if (list->size() != 64) return Err(r.error("expected 64 bytes for signature"));
  std::array<std::uint8_t, 64> out{};
  std::copy(list->begin(), list->end(), out.begin());
  return out;
}

}  // namespace velta::json
