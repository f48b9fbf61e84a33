#include "runtime/thread.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "runtime/panic.hpp"
#include "util/env.hpp"

namespace velta::runtime {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    std::string kernel_name = start->name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
  }
  try {
    start->body();
  } catch (...) {
    report_panic(std::current_exception());
  }
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(NativeThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (joinable_) join();
}

void NativeThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(handle_, nullptr);
}

void NativeThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(handle_);
}

std::size_t effective_stack_size(std::size_t requested) noexcept {
  auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  return requested < minimum ? minimum : requested;
}

std::string os_error_text(int code) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", code, std::strerror(code));
}

std::optional<std::size_t> default_thread_stack_size() {
  auto text = util::env_text(kMinThreadStackVar);
  if (!text) return std::nullopt;
  auto size = util::parse_unsigned<std::size_t>(*text);
  if (!size || *size == 0) return std::nullopt;
  return size;
}

Result<NativeThread> spawn_thread(const ThreadOptions& options, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return Err(os_error_text(rc));
  const std::optional<std::size_t> stack =
      options.stack_size != 0 ? std::optional<std::size_t>(options.stack_size) : default_thread_stack_size();
  int rc = stack ? ::pthread_attr_setstacksize(&attr, effective_stack_size(*stack)) : 0;
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return Err(os_error_text(rc));
  }
  auto start = std::make_unique<Start>(Start{options.name, std::move(body)});
  pthread_t handle{};
  rc = ::pthread_create(&handle, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return Err(os_error_text(rc));
  start.release();
  return NativeThread(handle);
}

}  // namespace velta::runtime
