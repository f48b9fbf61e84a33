#include "runtime/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "runtime/task.hpp"
#include "util/log.hpp"

namespace velta::runtime {
namespace {

constexpr std::string_view kHeader = "\n?? CRITICAL ERROR: NODE PANIC DETECTED ??\n";
constexpr const char* kUnknownLocation = "unknown:0";
constexpr const char* kUnknownMessage = "Unknown panic";

// One piece of the report, written with as few write() calls as the kernel allows.
void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "binary(mangled+0x1f) [0x...]" with the mangled name replaced by its readable form.
std::string readable_frame(const char* symbol) {
  std::string line(symbol);
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) line.replace(open + 1, mangled.size(), demangled);
  std::free(demangled);
  return line;
}

[[noreturn]] void on_terminate() noexcept {
  PanicInfo info{kUnknownMessage, kUnknownLocation, {}};
  try {
    if (auto e = std::current_exception()) {
      info = describe_panic(e);
    } else {
      info.stack_trace = capture_stack_trace();
    }
  } catch (...) {
  }
  node_panic_hook(info);
  std::_Exit(kPanicExitStatus);
}

}  // namespace

Panic::Panic(std::string message, const SourceLocation& where)
    : message_(std::move(message)),
      location_(fmt::format("{}:{}", where.file_name(), where.line())),
      stack_trace_(capture_stack_trace(1)) {}

void panic(std::string message, SourceLocation where) { throw Panic(std::move(message), where); }

std::string capture_stack_trace(int skip) {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  int first = 1 + (skip > 0 ? skip : 0);
  for (int i = first; i < count; ++i) {
    std::string frame = symbols != nullptr ? readable_frame(symbols[i]) : fmt::format("{}", frames[i]);
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>4}: {}", i - first, frame);
  }
  std::free(symbols);
  return out;
}

PanicInfo describe_panic(const std::exception_ptr& e) {
  if (!e) return {kUnknownMessage, kUnknownLocation, capture_stack_trace(1)};
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return {p.message(), p.location(), p.stack_trace()};
  } catch (const std::exception& x) {
    return {x.what(), kUnknownLocation, capture_stack_trace(1)};
  } catch (const std::string& text) {
    return {text, kUnknownLocation, capture_stack_trace(1)};
  } catch (std::string_view text) {
    return {std::string(text), kUnknownLocation, capture_stack_trace(1)};
  } catch (const char* text) {
    return {text != nullptr ? text : kUnknownMessage, kUnknownLocation, capture_stack_trace(1)};
  } catch (...) {
    return {kUnknownMessage, kUnknownLocation, capture_stack_trace(1)};
  }
}

void node_panic_hook(const PanicInfo& info) noexcept {
  try {
    write_stderr(kHeader);
    write_stderr(fmt::format("Message: {}\n", info.message));
    write_stderr(fmt::format("Location: {}\n", info.location));
    write_stderr(fmt::format("Stack Trace:\n{}\n", info.stack_trace));
    namespace log = util::log;
    if (log::is_initialized() && log::level_possible(log::Level::error) &&
        log::enabled(log::Level::error, kLogTarget)) {
      log::write(log::Level::error, kLogTarget,
                 fmt::format("\n?? CRITICAL ERROR: NODE PANIC DETECTED ??\nMessage: {}\nLocation: {}\nStack Trace:\n{}",
                             info.message, info.location, info.stack_trace));
    }
  } catch (...) {
  }
}

void report_panic(const std::exception_ptr& e) noexcept {
  try {
    node_panic_hook(describe_panic(e));
  } catch (...) {
    node_panic_hook(PanicInfo{kUnknownMessage, kUnknownLocation, {}});
  }
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(on_terminate); });
}

}  // namespace velta::runtime
