#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velta::util {

// The text in double quotes with quotes, backslashes and control characters escaped
// ("\n", "\u{1b}"), as error messages show a value.
std::string debug_quote(std::string_view text);

// Builds the structural debug form of a value:
//   records  `Name { a: 1, b: "x" }` (a record without fields is its bare name),
//   tuples   `Name(1, 2)`, lists `[1, 2]`, sets `{"a", "b"}`,
// or, pretty, one element per line, indented by four spaces, each followed by a comma:
//   Name {
//       a: 1,
//   }
// After an open_* call, call field(name) (records) or item() (the others) before each
// element, write the element, and close() at the end.
class DebugWriter {
 public:
  explicit DebugWriter(bool pretty = false) : pretty_(pretty) {}

  void text(std::string_view raw) { out_ += raw; }
  void quoted(std::string_view s) { out_ += debug_quote(s); }

  void open_record(std::string_view name);
  void open_tuple(std::string_view name);
  void open_list() { open('[', ']', false); }
  void open_set() { open('{', '}', false); }
  void field(std::string_view name);
  void item();
  void close();

  const std::string& str() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    char close;
    bool record;
    std::size_t count;
  };
  void open(char open_char, char close_char, bool record);
  void begin_element();
  void indent(std::size_t depth);

  bool pretty_;
  std::string out_;
  std::vector<Frame> frames_;
};

}  // namespace velta::util
