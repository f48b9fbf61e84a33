#pragma once
// Reader over an already parsed generic JSON value. Same rules as the text path, except
// that keys are already unique and errors carry no position.
#include <cstddef>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"

namespace velta::json {

class ValueReader final : public Reader {
 public:
  explicit ValueReader(const nlohmann::json& root);
  ~ValueReader() override;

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
  struct Frame;
  JResult<const nlohmann::json*> current();
  Number number_of(const nlohmann::json& v) const;

  const nlohmann::json* next_ = nullptr;  // the value the next read consumes
  std::vector<Frame> frames_;
};

}  // namespace velta::json
