#include "runtime/runtime.hpp"

#include <climits>
#include <future>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/liveness.hpp"
#include "runtime/panic.hpp"
#include "runtime/test_clock.hpp"
#include "util/cpu_count.hpp"
#include "util/env.hpp"

namespace velta::runtime {
namespace {

thread_local Runtime* t_current = nullptr;

class CurrentScope {
 public:
  explicit CurrentScope(Runtime* rt) : previous_(t_current) { t_current = rt; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
  ~CurrentScope() { t_current = previous_; }

 private:
  Runtime* previous_;
};

std::size_t default_worker_threads() {
  if (auto text = util::env_text(kDefaultWorkerThreadsVar)) {
    if (auto count = util::parse_unsigned<std::size_t>(*text); count && *count > 0) return *count;
  }
  return util::available_cpus();
}

int concurrency_hint(std::size_t workers) {
  return workers > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(workers);
}

// Marks a context that no thread runs any more as shut down, before its destruction drops the
// tasks still queued on it. Dropping a task runs its destructors, which may wake tasks waiting
// in a primitive under that primitive's lock; their resumption must then be left alone rather
// than posted, since a post to a context in teardown destroys the handler on the spot and the
// woken task's destructors would re-enter the same primitive.
void runtime_retire_context(boost::asio::io_context& ctx) { detail::liveness_of(ctx.get_executor())->mark_dead(); }

class RuntimeRetireOnExit {
 public:
  explicit RuntimeRetireOnExit(boost::asio::io_context& ctx) : ctx_(ctx) {}
  RuntimeRetireOnExit(const RuntimeRetireOnExit&) = delete;
  RuntimeRetireOnExit& operator=(const RuntimeRetireOnExit&) = delete;
  ~RuntimeRetireOnExit() { runtime_retire_context(ctx_); }

 private:
  boost::asio::io_context& ctx_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions opts)
      : options(std::move(opts)),
        blocking(options.max_blocking_threads, ThreadOptions{options.thread_name, options.stack_size}),
        ctx(concurrency_hint(*options.worker_threads)),
        work(boost::asio::make_work_guard(ctx)) {}

  RuntimeOptions options;
  BlockingPool blocking;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<NativeThread> workers;
  bool shut_down = false;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  if (!options.worker_threads) options.worker_threads = default_worker_threads();
  if (*options.worker_threads == 0) panic("Worker threads cannot be set to 0");
  if (options.max_blocking_threads == 0) panic("Max blocking threads cannot be set to 0");

  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(std::move(options));
  } catch (const boost::system::system_error& e) {
    return Err(os_error_text(e.code().value()));
  }
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  Impl& state = *rt->impl_;
  if (state.options.test_clock) use_test_clock(state.ctx, state.options.test_clock);
  ThreadOptions thread{state.options.thread_name, state.options.stack_size};
  for (std::size_t i = 0; i < *state.options.worker_threads; ++i) {
    auto worker = spawn_thread(thread, [runtime = rt.get(), &ctx = state.ctx] {
      CurrentScope scope(runtime);
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (...) {
          report_panic(std::current_exception());
        }
      }
    });
    if (!worker) {
      rt->shutdown();
      return Err(worker.error());
    }
    state.workers.push_back(std::move(*worker));
  }
  return rt;
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

BlockingPool& Runtime::blocking_pool() { return impl_->blocking; }

const RuntimeOptions& Runtime::options() const { return impl_->options; }

void Runtime::shutdown() {
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
  runtime_retire_context(impl_->ctx);
  impl_->blocking.shutdown(impl_->options.blocking_shutdown_wait);
}

Runtime* Runtime::current() noexcept { return t_current; }

void Runtime::drive(Task<void> task, std::stop_token stop) {
  boost::asio::io_context ctx(1);
  RuntimeRetireOnExit retire(ctx);
  if (impl_->options.test_clock) use_test_clock(ctx, impl_->options.test_clock);
  CurrentScope scope(this);
  detail::drive_context(ctx, std::move(task), std::move(stop));
}

namespace detail {
namespace {

struct DriveState {
  bool done = false;
  std::exception_ptr error;
  boost::asio::cancellation_signal cancel;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

}  // namespace

void drive_context(boost::asio::io_context& ctx, Task<void> task, std::stop_token stop) {
  ctx.restart();
  auto state = std::make_shared<DriveState>();
  state->work.emplace(boost::asio::make_work_guard(ctx));
  boost::asio::co_spawn(ctx, std::move(task),
                        boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                          state->done = true;
                          state->error = e;
                          state->work.reset();
                        }));
  {
    std::stop_callback on_stop(stop, [&ctx, state] {
      boost::asio::post(ctx, [state] {
        if (!state->done) state->cancel.emit(boost::asio::cancellation_type::terminal);
      });
    });
    while (!state->done && ctx.run_one() > 0) {
    }
  }
  if (!state->done) throw_cancelled();
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace detail

// ---- DedicatedThread ----

Result<std::unique_ptr<DedicatedThread>> DedicatedThread::start(RuntimeOptions options,
                                                                std::function<Task<void>()> main) {
  std::unique_ptr<DedicatedThread> self(new DedicatedThread());
  auto built = std::make_shared<std::promise<Status>>();
  auto built_future = built->get_future();
  ThreadOptions thread{options.thread_name, options.stack_size};
  auto body = [options = std::move(options), main = std::move(main), built, token = self->stop_.get_token()] {
    std::unique_ptr<Runtime> rt;
    try {
      auto created = Runtime::create(options);
      if (!created) {
        built->set_value(Err(created.error()));
        return;
      }
      rt = std::move(*created);
    } catch (...) {
      report_panic(std::current_exception());
      built->set_value(Err("the runtime of the thread could not be built"));
      return;
    }
    built->set_value(Status{});
    try {
      rt->block_on(main(), token);
    } catch (...) {
      auto e = std::current_exception();
      if (!is_cancellation(e)) report_panic(e);
    }
    rt->shutdown();
  };
  auto started = spawn_thread(thread, std::move(body));
  if (!started) return Err(started.error());
  self->thread_ = std::move(*started);
  Status status = built_future.get();
  if (!status) {
    self->thread_.join();
    return Err(status.error());
  }
  return self;
}

DedicatedThread::~DedicatedThread() {
  request_stop();
  join();
}

void DedicatedThread::request_stop() { stop_.request_stop(); }

void DedicatedThread::join() { thread_.join(); }

}  // namespace velta::runtime
