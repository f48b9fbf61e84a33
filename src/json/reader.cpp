#include "json/reader.hpp"

#include "util/debug_text.hpp"

#include <charconv>

namespace velta::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Number::describe() const {
  switch (type) {
    case Type::Unsigned:
      return "integer `" + std::to_string(u) + "`";
    case Type::Negative:
      return "integer `" + std::to_string(i) + "`";
    case Type::Float: {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof(buf), f);
      std::string text(buf, res.ptr);
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
  }
  return "number";
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length_message(std::size_t count, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(count) + ", expected ";
  out += expected;
  return out;
}

std::string describe_string(std::string_view text) { return "string " + util::debug_quote(text); }

}  // namespace velta::json
