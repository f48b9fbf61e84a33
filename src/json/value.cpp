#include <nlohmann/json.hpp>

#include "json/value.hpp"

#include <string>
#include <vector>

#include "json/text_reader.hpp"

namespace velta::json {

JResult<Value> read_value(Reader& reader) {
  struct Frame {
    Value* node;
    bool is_object;
    std::string key;  // key of the object member being read
  };
  Value root;
  std::vector<Frame> frames;

  // Where the value just read goes.
  auto place = [&](Value v) -> Value* {
    if (frames.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = frames.back();
    if (top.is_object) {
      Value& slot = (*top.node)[top.key];  // a later duplicate replaces the earlier value
      slot = std::move(v);
      return &slot;
    }
    top.node->push_back(std::move(v));
    return &top.node->back();
  };

  for (;;) {
    auto kind = reader.peek();
    if (!kind) return Err(std::move(kind.error()));
    switch (*kind) {
      case Kind::Null: {
        auto n = reader.take_null();
        if (!n) return Err(std::move(n.error()));
        place(Value());
        break;
      }
      case Kind::Bool: {
        auto b = reader.read_bool("a boolean");
        if (!b) return Err(std::move(b.error()));
        place(Value(*b));
        break;
      }
      case Kind::Number: {
        auto n = reader.read_number("a number");
        if (!n) return Err(std::move(n.error()));
        switch (n->type) {
          case Number::Type::Unsigned: place(Value(n->u)); break;
          case Number::Type::Negative: place(Value(n->i)); break;
          case Number::Type::Float: place(Value(n->f)); break;
        }
        break;
      }
      case Kind::String: {
        auto s = reader.read_string("a string");
        if (!s) return Err(std::move(s.error()));
        place(Value(std::move(*s)));
        break;
      }
      case Kind::Array: {
        if (auto st = reader.enter_array("a sequence"); !st) return Err(std::move(st.error()));
        Value* node = place(Value::array());
        frames.push_back(Frame{node, false, {}});
        break;
      }
      case Kind::Object: {
        if (auto st = reader.enter_object("a map"); !st) return Err(std::move(st.error()));
        Value* node = place(Value::object());
        frames.push_back(Frame{node, true, {}});
        break;
      }
    }
    for (;;) {
      if (frames.empty()) return root;
      Frame& top = frames.back();
      if (top.is_object) {
        auto key = reader.next_key();
        if (!key) return Err(std::move(key.error()));
        if (key->has_value()) {
          top.key = std::move(**key);
          break;
        }
      } else {
        auto more = reader.next_element();
        if (!more) return Err(std::move(more.error()));
        if (*more) break;
      }
      frames.pop_back();
    }
  }
}

JResult<Value> parse_value(std::string_view text) {
  TextReader reader(text);
  auto v = read_value(reader);
  if (!v) return v;
  if (auto st = reader.finish(); !st) return Err(std::move(st.error()));
  return v;
}

JResult<Value> parse_value(ByteView bytes) {
  return parse_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velta::json
