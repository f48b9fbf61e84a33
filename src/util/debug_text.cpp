#include "util/debug_text.hpp"

namespace velta::util {

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void DebugWriter::open_record(std::string_view name) {
  out_ += name;
  frames_.push_back({'}', true, 0});
}

void DebugWriter::open_tuple(std::string_view name) {
  out_ += name;
  open('(', ')', false);
}

void DebugWriter::open(char open_char, char close_char, bool record) {
  out_ += open_char;
  frames_.push_back({close_char, record, 0});
}

void DebugWriter::indent(std::size_t depth) { out_.append(4 * depth, ' '); }

void DebugWriter::begin_element() {
  Frame& f = frames_.back();
  if (pretty_) {
    if (f.count == 0) {
      if (f.record) out_ += " {";
    } else {
      out_ += ',';
    }
    out_ += '\n';
    indent(frames_.size());
  } else if (f.count == 0) {
    if (f.record) out_ += " { ";
  } else {
    out_ += ", ";
  }
  ++f.count;
}

void DebugWriter::field(std::string_view name) {
  begin_element();
  out_ += name;
  out_ += ": ";
}

void DebugWriter::item() { begin_element(); }

void DebugWriter::close() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.count == 0) {
    if (!f.record) out_ += f.close;
    return;
  }
  if (pretty_) {
    out_ += ",\n";
    indent(frames_.size());
  } else if (f.record) {
    out_ += ' ';
  }
  out_ += f.close;
}

}  // namespace velta::util
