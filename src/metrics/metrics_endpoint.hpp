#pragma once
// The metrics route (GET /metrics: the Prometheus document as "text/plain; version=0.0.4")
// and the task that keeps memory_rss_bytes current.

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::metrics {

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4";

http::Response metrics_endpoint_body();
// GET /metrics answered by metrics_endpoint_body.
http::Route metrics_route();

// Resident set size in bytes of process `pid`; empty when it cannot be read.
std::optional<std::uint64_t> process_rss_bytes(pid_t pid);

// Refreshes memory_rss_bytes for `pid` every `period` (first at once); never ends.
runtime::Task<void> metrics_task(pid_t pid, std::chrono::seconds period);
// Starts metrics_task for this process in `tasks`; starts nothing when the process id or a
// non-zero period is missing.
void spawn_metrics_task(std::uint64_t period_secs, runtime::TaskGroup& tasks);

}  // namespace velta::metrics
