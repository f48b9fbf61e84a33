#pragma once
// Tokenizer over JSON text (RFC 8259, UTF-8). Single pass, no recursion; tracks the nesting
// depth of what it reads (skipped values do not count) and reports errors with their line
// and column.
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "util/bytes.hpp"

namespace velta::json {

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}
  explicit TextReader(ByteView bytes)
      : s_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  // After the top-level value: only whitespace may follow.
  JStatus finish();

  JResult<Kind> peek() override;
  JResult<bool> take_null() override;
  JResult<bool> read_bool(std::string_view expected) override;
  JResult<std::string> read_string(std::string_view expected) override;
  JResult<Number> read_number(std::string_view expected) override;
  JResult<u128> read_u128() override;
  JStatus enter_array(std::string_view expected) override;
  JResult<bool> next_element() override;
  JStatus end_array() override;
  JStatus enter_object(std::string_view expected) override;
  JResult<std::optional<std::string>> next_key() override;
  JStatus skip_value(SkipDepth depth) override;
  Error error(std::string message) const override;
  Error invalid_type(std::string_view expected) override;

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_ws();
  JStatus prepare_value();
  // Error positioned at the byte about to be read (the end of input when none is left).
  Error peek_error(std::string message) const;
  Error error_at(std::size_t index, std::string message) const;
  JStatus parse_ident(std::string_view word);
  JResult<std::string> parse_string();
  JResult<Number> parse_number();
  JStatus open();
  // One step inside an array or object, `first` being that container's not-yet-stepped
  // mark: true / the key when another member follows, false / nullopt once the closing
  // bracket or brace is consumed. Depth bookkeeping is the caller's.
  JResult<bool> array_step(bool& first);
  JResult<std::optional<std::string>> object_step(bool& first);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool colon_pending_ = false;
  // first_[d]: the container open at depth d has not yielded an element or key yet.
  std::array<bool, kMaxDepth + 1> first_{};
};

}  // namespace velta::json

namespace velta::json {

// Reads the whole text with `read` (one value), then requires only whitespace after it.
template <class F>
auto read_whole_text(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  TextReader reader(text);
  auto result = read(static_cast<Reader&>(reader));
  if (!result) return result;
  if (auto st = reader.finish(); !st) return Err(std::move(st.error()));
  return result;
}

}  // namespace velta::json
