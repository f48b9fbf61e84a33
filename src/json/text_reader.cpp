#include "json/text_reader.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace velta::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void TextReader::skip_ws() {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

Error TextReader::error_at(std::size_t index, std::string message) const {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::move(message), line, column};
}

Error TextReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

Error TextReader::peek_error(std::string message) const {
  return error_at(pos_ < s_.size() ? pos_ + 1 : pos_, std::move(message));
}

JStatus TextReader::prepare_value() {
  if (colon_pending_) {
    skip_ws();
    if (at_end()) return Err(peek_error("EOF while parsing an object"));
    if (s_[pos_] != ':') return Err(peek_error("expected `:`"));
    ++pos_;
    colon_pending_ = false;
  }
  skip_ws();
  return {};
}

JStatus TextReader::finish() {
  skip_ws();
  if (!at_end()) return Err(peek_error("trailing characters"));
  return {};
}

JResult<Kind> TextReader::peek() {
  if (auto st = prepare_value(); !st) return Err(std::move(st.error()));
  if (at_end()) return Err(peek_error("EOF while parsing a value"));
  char c = s_[pos_];
  switch (c) {
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      return Err(peek_error("expected value"));
  }
}

JStatus TextReader::parse_ident(std::string_view word) {
  for (char w : word) {
    if (at_end()) return Err(peek_error("EOF while parsing a value"));
    if (s_[pos_] != w) {
      ++pos_;
      return Err(error("expected ident"));
    }
    ++pos_;
  }
  return {};
}

JResult<bool> TextReader::take_null() {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Null) return false;
  if (auto st = parse_ident("null"); !st) return Err(std::move(st.error()));
  return true;
}

JResult<bool> TextReader::read_bool(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Bool) return Err(invalid_type(expected));
  bool value = s_[pos_] == 't';
  if (auto st = parse_ident(value ? "true" : "false"); !st) return Err(std::move(st.error()));
  return value;
}

JResult<std::string> TextReader::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(s_.data() + run, pos_ - run);
    if (at_end()) return Err(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return Err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t len = util::utf8_sequence_length(s_, pos_);
      if (len == 0) {
        ++pos_;
        return Err(error("invalid unicode code point"));
      }
      out.append(s_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (at_end()) return Err(error("EOF while parsing a string"));
    char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&]() -> JResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return Err(error("EOF while parsing a string"));
            int h = hex_value(s_[pos_++]);
            if (h < 0) return Err(error("invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = read_hex4();
        if (!first) return Err(std::move(first.error()));
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Err(error("lone trailing surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return Err(error("EOF while parsing a string"));
          if (s_[pos_] != '\\') return Err(error("lone leading surrogate in hex escape"));
          if (pos_ + 1 >= s_.size()) {
            pos_ = s_.size();
            return Err(error("EOF while parsing a string"));
          }
          if (s_[pos_ + 1] != 'u') return Err(error("lone leading surrogate in hex escape"));
          pos_ += 2;
          auto second = read_hex4();
          if (!second) return Err(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) return Err(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return Err(error("invalid escape"));
    }
  }
}

JResult<std::string> TextReader::read_string(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::String) return Err(invalid_type(expected));
  return parse_string();
}

JResult<Number> TextReader::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return Err(peek_error("EOF while parsing a value"));
  if (!is_digit(s_[pos_])) return Err(peek_error("invalid number"));
  std::size_t int_start = pos_;
  if (s_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(s_[pos_])) return Err(peek_error("invalid number"));
  } else {
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  std::size_t int_end = pos_;
  bool is_float = false;
  bool negative_exponent = false;
  if (!at_end() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return Err(peek_error("EOF while parsing a value"));
    if (!is_digit(s_[pos_])) return Err(peek_error("invalid number"));
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      negative_exponent = s_[pos_] == '-';
      ++pos_;
    }
    if (at_end()) return Err(peek_error("EOF while parsing a value"));
    if (!is_digit(s_[pos_])) return Err(peek_error("invalid number"));
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }

  Number n;
  if (!is_float) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      auto d = static_cast<std::uint64_t>(s_[i] - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow && !negative) {
      n.type = Number::Type::Unsigned;
      n.u = mag;
      return n;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!overflow && negative) {
      if (mag == 0) {
        n.type = Number::Type::Unsigned;  // -0 is the integer 0
        n.u = 0;
        return n;
      }
      if (mag <= kMinMagnitude) {
        n.type = Number::Type::Negative;
        n.i = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  double value = 0;
  auto res = std::from_chars(s_.data() + start, s_.data() + pos_, value);
  if (res.ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return Err(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(value)) {
    return Err(error("number out of range"));
  }
  n.type = Number::Type::Float;
  n.f = value;
  return n;
}

JResult<Number> TextReader::read_number(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Number) return Err(invalid_type(expected));
  return parse_number();
}

JResult<u128> TextReader::read_u128() {
  if (auto st = prepare_value(); !st) return Err(std::move(st.error()));
  if (at_end()) return Err(peek_error("EOF while parsing a value"));
  char c = s_[pos_];
  if (c == '-') {
    ++pos_;
    return Err(error("number out of range"));
  }
  if (!is_digit(c)) return Err(peek_error("invalid number"));
  if (c == '0') {
    ++pos_;
    if (!at_end() && is_digit(s_[pos_])) return Err(peek_error("invalid number"));
    return u128{0};
  }
  u128 v = 0;
  while (!at_end() && is_digit(s_[pos_])) {
    auto d = static_cast<u128>(s_[pos_] - '0');
    ++pos_;
    if (v > (kU128Max - d) / 10) return Err(error("number out of range"));
    v = v * 10 + d;
  }
  return v;
}

JStatus TextReader::open() {
  if (depth_ >= kMaxDepth) return Err(peek_error("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  return {};
}

JStatus TextReader::enter_array(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Array) return Err(invalid_type(expected));
  return open();
}

JResult<bool> TextReader::next_element() {
  auto more = array_step(first_[depth_]);
  if (more && !*more) --depth_;
  return more;
}

JResult<bool> TextReader::array_step(bool& first) {
  skip_ws();
  if (at_end()) return Err(peek_error("EOF while parsing a list"));
  char c = s_[pos_];
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return Err(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (!at_end() && s_[pos_] == ']') return Err(peek_error("trailing comma"));
  return true;
}

JStatus TextReader::end_array() {
  skip_ws();
  if (at_end()) return Err(peek_error("EOF while parsing a list"));
  char c = s_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == ']') return Err(peek_error("trailing comma"));
  }
  return Err(peek_error("trailing characters"));
}

JStatus TextReader::enter_object(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Object) return Err(invalid_type(expected));
  return open();
}

JResult<std::optional<std::string>> TextReader::next_key() {
  auto key = object_step(first_[depth_]);
  if (key && !key->has_value()) --depth_;
  return key;
}

JResult<std::optional<std::string>> TextReader::object_step(bool& first) {
  skip_ws();
  if (at_end()) return Err(peek_error("EOF while parsing an object"));
  char c = s_[pos_];
  if (c == '}') {
    ++pos_;
    return std::optional<std::string>{};
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') return Err(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return Err(peek_error("EOF while parsing a value"));
    c = s_[pos_];
    if (c == '}') return Err(peek_error("trailing comma"));
  }
  if (c != '"') return Err(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return Err(std::move(key.error()));
  colon_pending_ = true;
  return std::optional<std::string>(std::move(*key));
}

JStatus TextReader::skip_value(SkipDepth depth) {
  // Containers opened while skipping, innermost last. Unlimited, the stack grows by at most
  // one entry per input byte.
  struct SkipFrame {
    bool object;
    bool first;
  };
  std::vector<SkipFrame> open_containers;
  for (;;) {
    auto k = peek();
    if (!k) return Err(std::move(k.error()));
    switch (*k) {
      case Kind::Null:
        if (auto st = parse_ident("null"); !st) return st;
        break;
      case Kind::Bool:
        if (auto st = parse_ident(s_[pos_] == 't' ? "true" : "false"); !st) return st;
        break;
      case Kind::Number:
        if (auto n = parse_number(); !n) return Err(std::move(n.error()));
        break;
      case Kind::String:
        if (auto s = parse_string(); !s) return Err(std::move(s.error()));
        break;
      case Kind::Array:
      case Kind::Object:
        if (depth == SkipDepth::Counted && depth_ + open_containers.size() >= kMaxDepth) {
          return Err(peek_error("recursion limit exceeded"));
        }
        ++pos_;
        open_containers.push_back(SkipFrame{*k == Kind::Object, true});
        break;
    }
    // Move to the next value still to be skipped, closing finished containers.
    for (;;) {
      if (open_containers.empty()) return {};
      SkipFrame& top = open_containers.back();
      if (top.object) {
        auto key = object_step(top.first);
        if (!key) return Err(std::move(key.error()));
        if (key->has_value()) break;
      } else {
        auto more = array_step(top.first);
        if (!more) return Err(std::move(more.error()));
        if (*more) break;
      }
      open_containers.pop_back();
    }
  }
}

Error TextReader::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k) return std::move(k.error());
  switch (*k) {
    case Kind::Null: {
      if (auto st = parse_ident("null"); !st) return std::move(st.error());
      return error(invalid_type_message("null", expected));
    }
    case Kind::Bool: {
      bool value = s_[pos_] == 't';
      if (auto st = parse_ident(value ? "true" : "false"); !st) return std::move(st.error());
      return error(invalid_type_message(value ? "boolean `true`" : "boolean `false`", expected));
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::move(n.error());
      return error(invalid_type_message(n->describe(), expected));
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return std::move(s.error());
      return error(invalid_type_message(describe_string(*s), expected));
    }
    case Kind::Array:
      return peek_error(invalid_type_message("sequence", expected));
    case Kind::Object:
      return peek_error(invalid_type_message("map", expected));
  }
  return error("invalid type");
}

}  // namespace velta::json
