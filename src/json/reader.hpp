#pragma once
// Pull reader of one JSON value, shared by the text tokenizer and the generic-value cursor.
// Record readers are written once against this interface.
//
// Protocol: peek() tells the kind of the next value; exactly one read_*, enter_* or
// skip_value() call then consumes it. After enter_array(), call next_element() before each
// element (false once the closing bracket is consumed) or end_array() to require the end.
// After enter_object(), next_key() yields each key (nullopt once the closing brace is
// consumed) and the value must then be consumed before the next call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "util/u128.hpp"

namespace velta::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as the reader classifies it: integers that fit 64 bits stay integers,
// everything else (fraction, exponent, larger magnitude) is floating point.
struct Number {
  enum class Type : std::uint8_t { Unsigned, Negative, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float

  // "integer `5`", "integer `-1`", "floating point `1.0`".
  std::string describe() const;
};

// No more than this many arrays and objects may be open at once while values are read into
// a record or a generic value (the record itself counting as one): a scalar inside 127
// containers, at level 128, is read; opening the 128th container fails with "recursion
// limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// How deep a skipped value may go.
enum class SkipDepth : std::uint8_t {
  Unlimited,  // read and dropped at any depth; its containers do not count against kMaxDepth
  Counted,    // its containers count against kMaxDepth like those of values that are read
};

class Reader {
 public:
  virtual ~Reader() = default;

  virtual JResult<Kind> peek() = 0;
  // Consumes the next value and answers true when it is null; otherwise consumes nothing.
  virtual JResult<bool> take_null() = 0;
  virtual JResult<bool> read_bool(std::string_view expected) = 0;
  virtual JResult<std::string> read_string(std::string_view expected) = 0;
  virtual JResult<Number> read_number(std::string_view expected) = 0;
  // Unsigned 128-bit integer: plain decimal digits, no leading zero, no sign.
  virtual JResult<u128> read_u128() = 0;

  virtual JStatus enter_array(std::string_view expected) = 0;
  virtual JResult<bool> next_element() = 0;
  // Requires the open array to end here ("trailing characters" when it does not).
  virtual JStatus end_array() = 0;
  virtual JStatus enter_object(std::string_view expected) = 0;
  virtual JResult<std::optional<std::string>> next_key() = 0;

  // Reads and drops the next value whatever its shape, without recursion.
  virtual JStatus skip_value(SkipDepth depth) = 0;

  // An error with the given message at the current position.
  virtual Error error(std::string message) const = 0;
  // "invalid type: <what the next value is>, expected <expected>"; consumes a scalar value.
  virtual Error invalid_type(std::string_view expected) = 0;
};

std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t count, std::string_view expected);
// "string \"...\"" with the text quoted and escaped, as type errors name a string.
std::string describe_string(std::string_view text);

}  // namespace velta::json
