// The sync HTTP gate, the client cache and its caps, and the curl path, against fake peers on
// 127.0.0.1 driven on a test clock.
#include "sync/sync_http_client.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "sync/fake_sync_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;
using sync_test::drive_until;
using sync_test::FakeAnswer;
using sync_test::FakeSyncPeer;

struct GateWorld {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  GateWorld() { runtime::use_test_clock(ctx, clock); }
  void advance(runtime::Duration by) { runtime::run_to_completion(ctx, clock->advance(by)); }
};

struct GateCall {
  std::optional<Result<unsigned>> outcome;
  runtime::Clock::time_point ended{};
};

void start_calls(GateWorld& world, const SyncHttpClient& client, const std::string& url, std::vector<GateCall>& calls) {
  for (auto& call : calls) {
    runtime::test::spawn(world.ctx, [&world, &client, url, &call]() -> runtime::Task<void> {
      auto response = co_await sync_http_get(client, url);
      call.outcome = response ? Result<unsigned>(response->status()) : Result<unsigned>(Err(response.error()));
      call.ended = world.clock->now();
    });
  }
}

std::size_t finished(const std::vector<GateCall>& calls) {
  std::size_t n = 0;
  for (const auto& c : calls) n += c.outcome.has_value();
  return n;
}

TEST(SyncHttpGate, SeventeenthCallFailsAfterOneAndAHalfSecondsWhenPeersAreSlow) {
  GateWorld world;
  FakeSyncPeer peer(world.ctx);
  peer.on("/slow", FakeAnswer{200, "{}", 2s});
  auto client = build_sync_http_client(10s, std::nullopt);
  ASSERT_TRUE(client);
  const auto start = world.clock->now();
  std::vector<GateCall> calls(17);
  start_calls(world, *client, "http://" + peer.address() + "/slow", calls);
  ASSERT_TRUE(drive_until(world.ctx, [&] { return peer.targets.size() == 16; }));
  EXPECT_EQ(sync_http_permits_available(), 0u);

  world.advance(1500ms);
  ASSERT_EQ(finished(calls), 1u);
  const auto late = std::find_if(calls.begin(), calls.end(), [](const GateCall& c) { return c.outcome.has_value(); });
  EXPECT_EQ(late->outcome->error(), "sync HTTP semaphore acquire timeout");
  EXPECT_EQ(late->ended - start, 1500ms);

  world.advance(500ms);
  ASSERT_TRUE(drive_until(world.ctx, [&] { return finished(calls) == 17; }));
  for (const auto& call : calls) {
    if (&call != &*late) {
      EXPECT_EQ(call.outcome->value_or(0), 200u);
    }
  }
  EXPECT_EQ(peer.targets.size(), 16u);
  EXPECT_EQ(sync_http_permits_available(), kSyncHttpPermits);
}

TEST(SyncHttpGate, SeventeenthCallWaitsForAPermitWhenPeersAnswerWithinASecond) {
  GateWorld world;
  FakeSyncPeer peer(world.ctx);
  peer.on("/quick", FakeAnswer{200, "{}", 1s});
  auto client = build_sync_http_client(10s, std::nullopt);
  std::vector<GateCall> calls(17);
  start_calls(world, *client, "http://" + peer.address() + "/quick", calls);
  ASSERT_TRUE(drive_until(world.ctx, [&] { return peer.targets.size() == 16; }));
  world.advance(1s);
  ASSERT_TRUE(drive_until(world.ctx, [&] { return peer.targets.size() == 17 && finished(calls) == 16; }));
  world.advance(1s);
  ASSERT_TRUE(drive_until(world.ctx, [&] { return finished(calls) == 17; }));
  for (const auto& call : calls) EXPECT_EQ(call.outcome->value_or(0), 200u) << call.outcome->error();
}

TEST(SyncHttpGate, DroppedCallFreesItsPermitAndAnErrorStatusIsAResponse) {
  GateWorld world;
  FakeSyncPeer peer(world.ctx);
  peer.on("/hang", FakeAnswer{200, "{}", 60s});
  peer.on_json("/broken", R"({"error":"x"})", 500);
  auto client = build_sync_http_client(10s, std::nullopt);
  std::optional<bool> timed_out;
  runtime::test::spawn(world.ctx, [&]() -> runtime::Task<void> {
    auto call = sync_http_get(*client, "http://" + peer.address() + "/hang");
    auto outcome = co_await runtime::with_timeout(std::move(call), 100ms);
    timed_out = !outcome;
  });
  ASSERT_TRUE(drive_until(world.ctx, [&] { return peer.targets.size() == 1; }));
  EXPECT_EQ(sync_http_permits_available(), kSyncHttpPermits - 1);
  world.advance(100ms);
  ASSERT_TRUE(drive_until(world.ctx, [&] { return timed_out.has_value(); }));
  EXPECT_TRUE(*timed_out);
  EXPECT_EQ(sync_http_permits_available(), kSyncHttpPermits);

  std::optional<Result<std::string>> body;
  std::optional<std::string> status;
  runtime::test::spawn(world.ctx, [&]() -> runtime::Task<void> {
    auto response = co_await sync_http_get(*client, "http://" + peer.address() + "/broken");
    if (!response) {
      status = response.error();
      co_return;
    }
    status = response->status_text();
    body = co_await response->read_body(kProbeBodyLimit);
  });
  ASSERT_TRUE(drive_until(world.ctx, [&] { return body.has_value(); }));
  EXPECT_EQ(*status, "500 Internal Server Error");
  EXPECT_EQ(body->value_or(""), R"({"error":"x"})");
}

TEST(SyncHttpClient, BodiesAreCappedAndConnectionsPooled) {
  GateWorld world;
  FakeSyncPeer peer(world.ctx);
  peer.on_json("/big", std::string(100, 'x'));
  auto client = build_sync_http_client(10s, std::nullopt);
  std::vector<Result<std::string>> bodies;
  runtime::test::spawn(world.ctx, [&]() -> runtime::Task<void> {
    for (std::size_t limit : {std::size_t{99}, std::size_t{100}, std::size_t{100}}) {
      auto response = co_await sync_http_get(*client, "http://" + peer.address() + "/big");
      bodies.push_back(co_await response->read_body(limit));
    }
  });
  ASSERT_TRUE(drive_until(world.ctx, [&] { return bodies.size() == 3; }));
  EXPECT_EQ(bodies[0].error(), "response body exceeds 99 bytes");
  EXPECT_EQ(bodies[1].value_or("").size(), 100u);
  EXPECT_EQ(bodies[2].value_or("").size(), 100u);

  std::optional<Result<unsigned>> refused;
  runtime::test::spawn(world.ctx, [&]() -> runtime::Task<void> {
    auto response = co_await sync_http_get(*client, "not a url");
    refused = response ? Result<unsigned>(response->status()) : Result<unsigned>(Err(response.error()));
  });
  ASSERT_TRUE(drive_until(world.ctx, [&] { return refused.has_value(); }));
  EXPECT_FALSE(*refused);
}

TEST(SyncHttpClient, CacheKeysAndBindAddresses) {
  test_support::ScopedEnv env("VELTA_HTTP_SYNC_BIND_IP", std::nullopt);
  auto a = http_sync_client(3s);
  auto b = http_sync_client(3s);
  auto c = http_sync_client(3000400us);
  auto d = http_sync_client(3001ms);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(a->shares_pool_with(*b));
  EXPECT_TRUE(a->shares_pool_with(*c));
  EXPECT_FALSE(a->shares_pool_with(*d));
  EXPECT_EQ(d->timeout(), 3001ms);

  const std::pair<const char*, std::optional<std::string>> binds[] = {
      {"127.0.0.1", std::nullopt}, {"127.5.5.5", std::nullopt}, {"0.0.0.0", std::nullopt}, {"::1", std::nullopt},
      {"::", std::nullopt},        {"host", std::nullopt},      {" 10.0.0.1", std::nullopt},
      {"10.0.0.1", "10.0.0.1"},    {"fd00::1", "fd00::1"}};
  for (const auto& [value, expected] : binds) {
    test_support::ScopedEnv bind("VELTA_HTTP_SYNC_BIND_IP", value);
    EXPECT_EQ(sync_http_bind_address(), expected) << value;
    auto client = http_sync_client(3s);
    EXPECT_EQ(client->bind_address(), expected) << value;
  }
}

TEST(SyncHttpClient, QueryValuesArePercentEncoded) {
  EXPECT_EQ(percent_encode_query("abcDEF-0189._~"), "abcDEF-0189._~");
  EXPECT_EQ(percent_encode_query("a b&c=d/\r\n\xff"), "a%20b%26c%3Dd%2F%0D%0A%FF");
}

// A stand-in curl in a fresh folder put first on PATH: it prints its arguments to a file and
// then does what `script` says.
struct FakeCurl {
  test_support::TempDir dir;
  test_support::ScopedEnv path;
  explicit FakeCurl(const std::string& script) : path("PATH", dir.path().string()) {
    const auto file = dir.path() / "curl";
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$@\" > " << (dir.path() / "args").string() << "\n" << script << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::string args() const {
    std::ifstream in(dir.path() / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST(SyncCurl, ArgumentsAndWait) {
  EXPECT_EQ(curl_arguments("http://h/x", 0), (std::vector<std::string>{"-sS", "--fail", "--max-time", "1", "http://h/x"}));
  EXPECT_EQ(curl_arguments("http://h/x", 10)[3], "10");
  EXPECT_EQ(curl_wait(500ms), 2500ms);
  EXPECT_EQ(curl_wait(10s), 12s);
}

TEST(SyncCurl, OutputExitStatusMissingProgramAndCap) {
  {
    FakeCurl curl("printf '[1,2]'");
    auto out = runtime::run_to_completion(curl_fetch("http://h:1/p", 500ms));
    EXPECT_EQ(out.value_or(""), "[1,2]");
    EXPECT_EQ(curl.args(), "-sS --fail --max-time 1 http://h:1/p");
  }
  {
    FakeCurl curl("echo ' curl: (22) The requested URL returned error: 503 ' >&2; exit 22");
    auto out = runtime::run_to_completion(curl_fetch("http://h:1/p", 10s));
    EXPECT_EQ(out.error(),
              "curl request for http://h:1/p exited with exit status: 22: curl: (22) The requested URL returned error: 503");
  }
  {
    FakeCurl curl("head -c 5000 /dev/zero");
    auto out = runtime::run_to_completion(curl_fetch("http://h:1/p", 1s, 4096));
    EXPECT_EQ(out.error(), "curl output for http://h:1/p exceeds 4096 bytes");
  }
  {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path().string());
    auto out = runtime::run_to_completion(curl_fetch("http://h:1/p", 1s));
    EXPECT_EQ(out.error(), "failed to run curl for http://h:1/p: No such file or directory");
  }
}

TEST(SyncCurl, AProcessPastTheDeadlineIsKilled) {
  FakeCurl curl("exec sleep 600");
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  std::optional<Result<std::string>> out;
  runtime::test::spawn(ctx, [&]() -> runtime::Task<void> { out = co_await curl_fetch("http://h:1/p", 500ms); });
  ASSERT_TRUE(drive_until(ctx, [&] { return clock->pending() > 0; }));
  runtime::run_to_completion(ctx, clock->advance(2500ms));
  ASSERT_TRUE(drive_until(ctx, [&] { return out.has_value(); }));
  EXPECT_EQ(out->error(), "curl request timed out for http://h:1/p");
}

}  // namespace
}  // namespace velta::sync
