#include "sync/sync_write_lock.hpp"

#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {
constexpr std::string_view kSyncLockLogTarget = "velta_blockchain::sync::auto_sync";
}  // namespace

runtime::Task<Result<blockchain::ChainWriteGuard>> acquire_sync_write_lock(blockchain::ChainLock& chain,
                                                                          std::string_view site,
                                                                          runtime::Duration timeout) {
  using namespace std::chrono_literals;
  const std::string site_text(site);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto start = runtime::now(ex);
  runtime::Duration pause = 10ms;
  while (true) {
    if (auto guard = chain.try_write()) co_return std::move(*guard);
    if (runtime::now(ex) - start >= timeout) {
      VLOG_ERROR(kSyncLockLogTarget, "[SYNC LOCK] Blockchain write lock timeout in {} after {}", site_text,
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
      co_return Err(fmt::format("Blockchain write lock timeout in {}", site_text));
    }
    co_await runtime::sleep(pause);
    if (pause < 50ms) pause += 5ms;
  }
}

}  // namespace velta::sync
