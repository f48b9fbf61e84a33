#pragma once
// The one coroutine type of the node and the small vocabulary shared by the runtime helpers.
//
// Cancellation of a task surfaces, as everywhere in Asio, as a boost::system::system_error with
// boost::asio::error::operation_aborted thrown at the task's suspension point.
//
// GCC 12 destroys a lambda temporary created inside a co_await expression twice (also when the
// lambda is a member of an aggregate built there). A lambda that captures anything with a
// destructor must be named before the co_await: `auto job = [p] {...}; co_await f(std::move(job));`
// The same was seen with a struct temporary converted to a std::variant argument there: name
// such arguments too.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velta::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Log target of the runtime's own records.
inline constexpr const char* kLogTarget = "velta_blockchain";

// True when `e` is the cancellation of a task (operation_aborted).
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Throws the cancellation exception.
[[noreturn]] void throw_cancelled();

namespace detail {

// Awaits `task` and stores its value in `out`; lets type-erased code run a Task<T> as a Task<void>.
template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail
}  // namespace velta::runtime
