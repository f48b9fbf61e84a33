#pragma once
// Error of the JSON reader: a message and, on the text path, the line and column where
// reading stopped (both counted from 1; column 0 means "before the first byte of the line").
#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace velta::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position (input was a generic value, not text)
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line {} column {}" when the error has a position.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using JResult = Result<T, Error>;
using JStatus = Result<void, Error>;

}  // namespace velta::json
