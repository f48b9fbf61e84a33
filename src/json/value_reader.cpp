#include "json/value_reader.hpp"

#include <nlohmann/json.hpp>

namespace velta::json {

struct ValueReader::Frame {
  const nlohmann::json* container;
  std::size_t index = 0;                      // arrays
  nlohmann::json::const_iterator it;          // objects
};

ValueReader::ValueReader(const nlohmann::json& root) : next_(&root) {}
ValueReader::~ValueReader() = default;

Error ValueReader::error(std::string message) const { return Error{std::move(message), 0, 0}; }

JResult<const nlohmann::json*> ValueReader::current() {
  if (next_ == nullptr) return Err(error("EOF while parsing a value"));
  return next_;
}

Number ValueReader::number_of(const nlohmann::json& v) const {
  Number n;
  if (v.is_number_unsigned()) {
    n.type = Number::Type::Unsigned;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) {
      n.type = Number::Type::Unsigned;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.type = Number::Type::Negative;
      n.i = i;
    }
  } else {
    n.type = Number::Type::Float;
    n.f = v.get<double>();
  }
  return n;
}

JResult<Kind> ValueReader::peek() {
  auto v = current();
  if (!v) return Err(std::move(v.error()));
  const auto& j = **v;
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Kind::Null;
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::Number;
    default: return Err(error("expected value"));
  }
}

JResult<bool> ValueReader::take_null() {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Null) return false;
  next_ = nullptr;
  return true;
}

JResult<bool> ValueReader::read_bool(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Bool) return Err(invalid_type(expected));
  bool b = next_->get<bool>();
  next_ = nullptr;
  return b;
}

JResult<std::string> ValueReader::read_string(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::String) return Err(invalid_type(expected));
  std::string s = next_->get<std::string>();
  next_ = nullptr;
  return s;
}

JResult<Number> ValueReader::read_number(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Number) return Err(invalid_type(expected));
  Number n = number_of(*next_);
  next_ = nullptr;
  return n;
}

JResult<u128> ValueReader::read_u128() {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Number) return Err(error("invalid number"));
  Number n = number_of(*next_);
  switch (n.type) {
    case Number::Type::Unsigned:
      next_ = nullptr;
      return static_cast<u128>(n.u);
    case Number::Type::Negative:
      next_ = nullptr;
      return Err(error("number out of range"));
    case Number::Type::Float:
      break;
  }
  return Err(invalid_type("u128"));
}

JStatus ValueReader::enter_array(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Array) return Err(invalid_type(expected));
  if (frames_.size() >= kMaxDepth) return Err(error("recursion limit exceeded"));
  frames_.push_back(Frame{next_, 0, {}});
  next_ = nullptr;
  return {};
}

JResult<bool> ValueReader::next_element() {
  if (frames_.empty() || !frames_.back().container->is_array()) return Err(error("expected value"));
  auto& f = frames_.back();
  if (f.index < f.container->size()) {
    next_ = &(*f.container)[f.index++];
    return true;
  }
  frames_.pop_back();
  return false;
}

JStatus ValueReader::end_array() {
  if (frames_.empty() || !frames_.back().container->is_array()) return Err(error("expected value"));
  // A parsed array knows its length: more elements than the record has are reported by count.
  if (const std::size_t size = frames_.back().container->size(); frames_.back().index < size) {
    return Err(error(invalid_length_message(size, "fewer elements in array")));
  }
  frames_.pop_back();
  return {};
}

JStatus ValueReader::enter_object(std::string_view expected) {
  auto k = peek();
  if (!k) return Err(std::move(k.error()));
  if (*k != Kind::Object) return Err(invalid_type(expected));
  if (frames_.size() >= kMaxDepth) return Err(error("recursion limit exceeded"));
  frames_.push_back(Frame{next_, 0, next_->cbegin()});
  next_ = nullptr;
  return {};
}

JResult<std::optional<std::string>> ValueReader::next_key() {
  if (frames_.empty() || !frames_.back().container->is_object()) return Err(error("expected value"));
  auto& f = frames_.back();
  if (f.it != f.container->cend()) {
    std::string key = f.it.key();
    next_ = &f.it.value();
    ++f.it;
    return std::optional<std::string>(std::move(key));
  }
  frames_.pop_back();
  return std::optional<std::string>{};
}

// The value is already built, so nothing is read: its depth is not checked again.
JStatus ValueReader::skip_value(SkipDepth) {
  auto v = current();
  if (!v) return Err(std::move(v.error()));
  next_ = nullptr;
  return {};
}

Error ValueReader::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k) return std::move(k.error());
  std::string found;
  switch (*k) {
    case Kind::Null: found = "null"; break;
    case Kind::Bool: found = next_->get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case Kind::Number: found = number_of(*next_).describe(); break;
    case Kind::String: found = describe_string(next_->get_ref<const std::string&>()); break;
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
  }
  if (*k != Kind::Array && *k != Kind::Object) next_ = nullptr;
  return error(invalid_type_message(found, expected));
}

}  // namespace velta::json
