#include "blockchain/store/block_requests.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metrics/metrics.hpp"
#include "util/clock.hpp"

namespace velta::blockchain {
namespace {

using RequestInstant = util::MonotonicClock::time_point;

constexpr std::chrono::seconds kRequestWindow{2};
// A table holding more marks than this drops its stale ones when it is next marked.
constexpr std::size_t kRequestMarksPruneAt = 4096;

struct RequestMarks {
  std::mutex mutex;
  std::unordered_map<std::string, RequestInstant> marks;
};

RequestMarks& requested_marks() {
  static RequestMarks marks;
  return marks;
}

RequestMarks& in_flight_marks() {
  static RequestMarks marks;
  return marks;
}

bool request_mark_fresh(RequestInstant mark, RequestInstant now) {
  return now < mark || std::chrono::duration_cast<std::chrono::seconds>(now - mark) < kRequestWindow;
}

// The gauge follows the in-flight table; called with that table's lock held.
void publish_in_flight(const RequestMarks& table) {
  metrics::metric_cells().block_requests_in_flight.store(table.marks.size());
}

void request_mark_put(RequestMarks& table, std::string_view hash, RequestInstant now) {
  std::lock_guard lock(table.mutex);
  if (table.marks.size() >= kRequestMarksPruneAt) {
    std::erase_if(table.marks, [&](const auto& entry) { return !request_mark_fresh(entry.second, now); });
  }
  table.marks.insert_or_assign(std::string(hash), now);
  if (&table == &in_flight_marks()) publish_in_flight(table);
}

}  // namespace

bool should_request_block(std::string_view hash) {
  const RequestInstant now = util::monotonic_now();
  const std::string key(hash);
  {
    RequestMarks& table = requested_marks();
    std::lock_guard lock(table.mutex);
    auto it = table.marks.find(key);
    if (it != table.marks.end() && request_mark_fresh(it->second, now)) return false;
  }
  RequestMarks& table = in_flight_marks();
  std::lock_guard lock(table.mutex);
  auto it = table.marks.find(key);
  if (it == table.marks.end()) return true;
  if (request_mark_fresh(it->second, now)) return false;
  table.marks.erase(it);
  publish_in_flight(table);
  return true;
}

void mark_block_requested(std::string_view hash) {
  const RequestInstant now = util::monotonic_now();
  request_mark_put(requested_marks(), hash, now);
  request_mark_put(in_flight_marks(), hash, now);
}

void clear_block_in_flight(std::string_view hash) {
  RequestMarks& table = in_flight_marks();
  std::lock_guard lock(table.mutex);
  if (table.marks.erase(std::string(hash)) != 0) publish_in_flight(table);
}

std::size_t block_requests_in_flight() {
  RequestMarks& table = in_flight_marks();
  std::lock_guard lock(table.mutex);
  return table.marks.size();
}

void clear_block_request_marks_for_testing() {
  for (RequestMarks* table : {&requested_marks(), &in_flight_marks()}) {
    std::lock_guard lock(table->mutex);
    table->marks.clear();
    if (table == &in_flight_marks()) publish_in_flight(*table);
  }
}

}  // namespace velta::blockchain
