#pragma once
// Compact JSON writer appending to a caller's buffer: no whitespace between tokens,
// commas placed automatically, integers in plain decimal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(velta::u128 v);
  void boolean(bool v);
  void null();
  // An array of decimal byte values, one per byte.
  void byte_array(ByteView bytes);

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string with the usual escapes. Bytes that are not well-formed
// UTF-8 are written as U+FFFD so that the output is always valid JSON text.
void append_quoted(std::string& out, std::string_view text);

}  // namespace velta::json
