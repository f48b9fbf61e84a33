// The disk watchdog on a test clock with a scripted probe, and its webhook against a local
// listener.
#include "storage/disk_monitor.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::storage {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using util::log::Level;

TEST(DiskLevels, ClassifiesBySpaceThenUse) {
  DiskMonitorConfig c;
  const struct {
    std::uint64_t free_mb, total_mb, min_free_mb;
    DiskLevel expected;
  } cases[] = {
      {1'000, 100'000, 500, DiskLevel::Normal},       // 99 % used, enough free
      {5'000, 100'000, 20'480, DiskLevel::Emergency},  // 95 %
      {9'000, 100'000, 20'480, DiskLevel::Critical},   // 91 %
      {20'000, 100'000, 20'480, DiskLevel::Warning},   // 80 %
      {10'000, 30'000, 20'480, DiskLevel::Normal},     // 66 %
      {0, 0, 20'480, DiskLevel::Normal},               // no total: 0 %
      {0, 100, 0, DiskLevel::Normal},                  // no floor: always normal
  };
  for (const auto& k : cases) {
    c.min_free_mb = k.min_free_mb;
    EXPECT_EQ(classify_disk_level(c, k.free_mb, disk_used_pct(k.free_mb, k.total_mb)), k.expected)
        << k.free_mb << "/" << k.total_mb;
  }
  c.poll_interval_secs = 2;
  EXPECT_EQ(disk_watchdog_period_secs(c), 5u);
  c.poll_interval_secs = 30;
  EXPECT_EQ(disk_watchdog_period_secs(c), 30u);
}

struct Watchdog {
  explicit Watchdog(DiskMonitorConfig config) {
    runtime::use_test_clock(ctx, clock);
    auto probe = [this](std::string) -> runtime::Task<Result<DiskSpace>> {
      ++probes;
      Result<DiskSpace> next = samples.front();
      if (samples.size() > 1) samples.pop_front();
      co_return next;
    };
    auto sender = [this](std::string url, std::string payload) -> runtime::Task<void> {
      alerts.push_back(url + " " + payload);
      co_return;
    };
    monitor = std::make_shared<DiskMonitor>(std::move(config), probe, sender);
    monitor->set_prune_callback([this]() -> runtime::Task<void> {
      ++prunes;
      co_return;
    });
  }
  ~Watchdog() {
    tasks.cancel_all();
    ctx.poll();
  }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }

  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 8};
  std::deque<Result<DiskSpace>> samples;
  int probes = 0;
  int prunes = 0;
  std::vector<std::string> alerts;
  std::shared_ptr<DiskMonitor> monitor;
};

DiskMonitorConfig watched(std::uint64_t poll_secs = 2) {
  DiskMonitorConfig c;
  c.data_path = "/data/main";
  c.webhook_url = "http://127.0.0.1:1/hook";
  c.poll_interval_secs = poll_secs;
  return c;
}

TEST(DiskWatchdog, EmergencyOnceThenPruneEveryTickThenBackToNormal) {
  Watchdog w(watched());
  CapturedLog log;
  w.samples = {DiskSpace{5'000, 100'000}, DiskSpace{5'000, 100'000}, DiskSpace{5'000, 100'000},
               Err(std::string("df: no such file")), DiskSpace{50'000, 100'000}};
  ASSERT_TRUE(start_disk_watchdog(w.monitor, w.tasks));
  EXPECT_FALSE(start_disk_watchdog(w.monitor, w.tasks));
  w.ctx.poll();
  EXPECT_TRUE(log.has("💾 [DISK_MON] Watchdog started (5s interval)", Level::info));
  EXPECT_EQ(log.count("Watchdog started"), 1u);

  // First tick at once.
  EXPECT_EQ(w.probes, 1);
  EXPECT_TRUE(w.monitor->read_only());
  EXPECT_TRUE(log.has("💾 [DISK_MON] normal → emergency | used=95.00% free=5000 MB total=100000 MB — entering "
                      "READ-ONLY MODE",
                      Level::error));
  ASSERT_EQ(w.alerts.size(), 1u);
  EXPECT_TRUE(w.alerts[0].starts_with(
      R"(http://127.0.0.1:1/hook {"data_path":"/data/main","free_mb":5000,"level":"emergency","total_mb":100000,"ts_unix":)"))
      << w.alerts[0];
  EXPECT_TRUE(w.alerts[0].ends_with(R"(,"used_pct":95.0})")) << w.alerts[0];
  EXPECT_EQ(w.prunes, 1);

  // The period is 5 s, not the 2 s asked for.
  w.advance(4s);
  EXPECT_EQ(w.probes, 1);
  w.advance(1s);
  w.advance(5s);
  EXPECT_EQ(w.probes, 3);
  EXPECT_EQ(w.prunes, 3);
  EXPECT_EQ(log.count("entering READ-ONLY MODE"), 1u);
  EXPECT_EQ(w.alerts.size(), 1u);

  // A failed probe keeps the level and prunes nothing.
  w.advance(5s);
  EXPECT_TRUE(log.has("💾 [DISK_MON] probe failed for /data/main: df: no such file", Level::warn));
  EXPECT_TRUE(w.monitor->read_only());
  EXPECT_EQ(w.prunes, 3);

  w.advance(5s);
  EXPECT_FALSE(w.monitor->read_only());
  EXPECT_TRUE(log.has("💾 [DISK_MON] emergency → normal | used=50.00% free=50000 MB total=100000 MB", Level::info));
  EXPECT_EQ(w.alerts.size(), 2u);
  EXPECT_EQ(w.prunes, 3);
  EXPECT_EQ(w.monitor->free_mb(), 50'000u);
}

TEST(DiskWatchdog, NearlyFullWithEnoughFreeStaysSilent) {
  DiskMonitorConfig c = watched(30);
  c.min_free_mb = 500;
  Watchdog w(c);
  w.samples = {DiskSpace{1'000, 100'000}};
  CapturedLog log;
  auto tick = w.monitor->tick(w.tasks);
  runtime::run_to_completion(w.ctx, std::move(tick));
  EXPECT_EQ(w.monitor->level(), DiskLevel::Normal);
  EXPECT_FALSE(log.contains("[DISK_MON]"));
  EXPECT_TRUE(w.alerts.empty());
  EXPECT_EQ(w.prunes, 0);
}

TEST(DiskWatchdog, TheProcessWideLevelIsTheIngressGate) {
  EXPECT_FALSE(disk_read_only());
  Watchdog w(watched());
  w.samples = {DiskSpace{5'000, 100'000}, DiskSpace{50'000, 100'000}};
  ASSERT_TRUE(DISK_MONITOR.set(w.monitor));
  runtime::run_to_completion(w.ctx, w.monitor->tick(w.tasks));
  EXPECT_TRUE(disk_read_only());
  runtime::run_to_completion(w.ctx, w.monitor->tick(w.tasks));
  EXPECT_FALSE(disk_read_only());
}

// A listener on 127.0.0.1 that answers one HTTP request with 200 and keeps what it read.
class OneShotListener {
 public:
  OneShotListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
        const auto head_end = request_.find("\r\n\r\n");
        const auto length_at = request_.find("Content-Length: ");
        if (head_end == std::string::npos || length_at == std::string::npos) continue;
        const std::size_t length = std::stoul(request_.substr(length_at + 16));
        if (request_.size() >= head_end + 4 + length) break;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    });
  }
  ~OneShotListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Valid once the request was answered.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(DiskAlert, PostsTheJsonBodyAndNeverLogsTheUrl) {
  CapturedLog log;
  {
    OneShotListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/hook";
    runtime::run_to_completion(send_disk_alert(url, R"({"level":"emergency"})"));
    EXPECT_TRUE(listener.request().starts_with("POST /hook HTTP/1.1\r\n")) << listener.request();
    EXPECT_NE(listener.request().find("Content-Type: application/json"), std::string::npos);
    EXPECT_TRUE(listener.request().ends_with("\r\n\r\n{\"level\":\"emergency\"}")) << listener.request();
  }
  EXPECT_FALSE(log.contains("webhook POST failed"));

  std::uint16_t closed_port = 0;
  {
    OneShotListener gone;
    closed_port = gone.port();
  }
  runtime::run_to_completion(
      send_disk_alert("http://user:s3cret@127.0.0.1:" + std::to_string(closed_port) + "/t0ken", "{}"));
  ASSERT_EQ(log.count("💾 [DISK_MON] webhook POST failed: "), 1u);
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velta::storage
