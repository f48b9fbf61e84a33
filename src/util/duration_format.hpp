#pragma once
// The short text form of an elapsed time used in log lines: a decimal number with the
// largest unit that keeps it at or above 1 (s, ms, µs, ns) and no trailing zeros in the
// fraction: "1.5s", "250ms", "12µs", "80ns", "0ns".
#include <chrono>
#include <string>

namespace velta::util {

std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace velta::util
