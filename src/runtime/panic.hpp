#pragma once
// Panics: bugs that end the task or thread they happen on, never the node.
//
// A panic is any exception that leaves a task, a runtime thread or the process's main body, and
// any call of std::terminate. Each is reported by node_panic_hook: four writes to standard error
// (header, message, location, stack trace) and, once logging is up, one error record under the
// target "velta_blockchain". Code of this project raises its own panics with panic(), which
// records the source location and the stack at the throw; for other exceptions the location is
// "unknown:0" and the stack is the one at the point where the exception was caught.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>

namespace velta::runtime {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// The caller's file and line where the standard library has no std::source_location (clang 14
// over libstdc++ 12, the fuzz build).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

  const char* file_ = "unknown";
  std::uint_least32_t line_ = 0;
};
#endif

struct PanicInfo {
  std::string message;
  std::string location;     // "file:line"
  std::string stack_trace;  // one frame per line
};

class Panic : public std::exception {
 public:
  Panic(std::string message, const SourceLocation& where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& location() const noexcept { return location_; }
  const std::string& stack_trace() const noexcept { return stack_trace_; }

 private:
  std::string message_;
  std::string location_;
  std::string stack_trace_;
};

// Raises a panic carrying `message` and the caller's source location.
[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());

// The stack of the calling thread, innermost frame first, without this function's own frame
// and `skip` further frames.
std::string capture_stack_trace(int skip = 0);

// What a report says about `e`: message (what() of a std::exception, the text of a string
// payload, else "Unknown panic"), location and stack trace.
PanicInfo describe_panic(const std::exception_ptr& e);

// The process-wide panic report. Safe on any thread, several at once; returns normally.
void node_panic_hook(const PanicInfo& info) noexcept;

// Describes `e` and reports it with node_panic_hook.
void report_panic(const std::exception_ptr& e) noexcept;

// Installs the report for std::terminate (uncaught exceptions on threads the runtime does not
// own, exceptions leaving noexcept functions): report, then end the process with status 101.
// Later calls do nothing.
void install_panic_hook();

// Exit status of a process ended by a panic.
inline constexpr int kPanicExitStatus = 101;

}  // namespace velta::runtime
