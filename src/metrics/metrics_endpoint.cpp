#include "metrics/metrics_endpoint.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"

namespace velta::metrics {

http::Response metrics_endpoint_body() {
  return http::Response{200, kPrometheusContentType, render_prometheus_metrics(), {}};
}

http::Route metrics_route() {
  return http::route({"GET"}, "/metrics", [](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return metrics_endpoint_body();
  });
}

std::optional<std::uint64_t> process_rss_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

runtime::Task<void> metrics_task(pid_t pid, std::chrono::seconds period) {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    if (auto rss = process_rss_bytes(pid)) metric_cells().memory_rss_bytes.store(*rss);
  }
}

void spawn_metrics_task(std::uint64_t period_secs, runtime::TaskGroup& tasks) {
  const pid_t pid = ::getpid();
  if (pid <= 0 || period_secs == 0) return;
  tasks.try_spawn(metrics_task(pid, std::chrono::seconds(period_secs)));
}

}  // namespace velta::metrics
