#include "enterprise/webhook.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "enterprise/state.hpp"
#include "network/fake_http_peer.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_clock.hpp"
#include "storage/enterprise_store.hpp"
#include "storage/schema.hpp"
#include "storage/shard_blocks.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::enterprise {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or a generous bound passes.
template <class F>
bool eventually(F&& cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class WebhookDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_enterprise_maps_for_testing();
    reset_enterprise_db_for_testing();
    const std::array<std::string_view, 2> families = {storage::DEFAULT_CF, storage::ENTERPRISE_CF};
    db = storage::Store::open(dir.sub("db"), families).value();
    register_enterprise_db(db);
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.test_clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    start_webhook_delivery(*rt);
  }
  void TearDown() override {
    rt->block_on(stop_webhook_delivery());
    rt->shutdown();
    reset_enterprise_db_for_testing();
    reset_enterprise_maps_for_testing();
  }

  WebhookDelivery delivery(std::uint64_t id, std::string url) {
    return WebhookDelivery{id, std::move(url), "payment.settled", R"({"tx":"abc","amount":5})", 1, 0, {}, {},
                           WebhookStatus::Pending};
  }
  // Waits until the delivery task sleeps on the clock, then moves time past its pause.
  void advance(std::chrono::seconds by) {
    ASSERT_TRUE(eventually([&] { return clock->pending() > 0; }));
    rt->block_on(clock->advance(by));
  }
  std::size_t stored_count(std::uint64_t id) const { return storage::enterprise_get(*db, webhook_key(id)) ? 1 : 0; }

  test_support::TempDir dir;
  std::shared_ptr<storage::Store> db;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::unique_ptr<runtime::Runtime> rt;
  network::testing::FakeHttpPeer receiver{{"/hook"}};
};

TEST_F(WebhookDeliveryTest, FirstAnswer204IsDelivered) {
  receiver.script("/hook", {204});
  file_webhook_delivery(delivery(1, receiver.url("/hook")));
  ASSERT_TRUE(eventually([&] { return stored_count(1) == 1; }));
  auto d = get_webhook_delivery(1).value();
  EXPECT_EQ(d.status, WebhookStatus::Delivered);
  EXPECT_EQ(d.attempts, 1u);
  EXPECT_EQ(d.last_status_code, 204);
  auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"tx":"abc","amount":5})");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(read_webhook_delivery(to_stored(d)).value(), d);
  EXPECT_EQ(storage::enterprise_get(*db, kWebhookCounterKey).value(), Bytes({0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST_F(WebhookDeliveryTest, RetriesThenDelivers) {
  receiver.script("/hook", {500, 500, 200});
  file_webhook_delivery(delivery(2, receiver.url("/hook")));
  ASSERT_TRUE(eventually([&] { return get_webhook_delivery(2)->status == WebhookStatus::Retrying; }));
  EXPECT_EQ(get_webhook_delivery(2)->last_status_code, 500);
  EXPECT_EQ(stored_count(2), 0u);
  advance(5s);
  ASSERT_TRUE(eventually([&] { return receiver.received().size() == 2; }));
  advance(25s);
  ASSERT_TRUE(eventually([&] { return stored_count(2) == 1; }));
  auto d = get_webhook_delivery(2).value();
  EXPECT_EQ(d.status, WebhookStatus::Delivered);
  EXPECT_EQ(d.attempts, 3u);
  EXPECT_EQ(d.last_status_code, 200);
}

TEST_F(WebhookDeliveryTest, RedirectsAndUnreachableDeadLetter) {
  test_support::CapturedLog log;
  receiver.script("/hook", {302, 302, 302});
  file_webhook_delivery(delivery(3, receiver.url("/hook")));
  ASSERT_TRUE(eventually([&] { return receiver.received().size() == 1; }));
  advance(5s);
  ASSERT_TRUE(eventually([&] { return receiver.received().size() == 2; }));
  advance(25s);
  ASSERT_TRUE(eventually([&] { return get_dead_letter(3).has_value(); }));
  EXPECT_EQ(get_dead_letter(3)->last_status_code, 302);

  std::uint16_t closed_port = 0;
  {
    auto sock = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
    closed_port = *network::local_port(sock->get());
  }
  file_webhook_delivery(delivery(4, "http://127.0.0.1:" + std::to_string(closed_port) + "/hook"));
  advance(5s);
  advance(25s);
  ASSERT_TRUE(eventually([&] { return stored_count(4) == 1; }));
  auto dead = get_dead_letter(4).value();
  EXPECT_EQ(dead.status, WebhookStatus::DeadLettered);
  EXPECT_EQ(dead.attempts, 3u);
  EXPECT_FALSE(dead.last_status_code);
  EXPECT_FALSE(get_webhook_delivery(4));
  EXPECT_EQ(log.count("[WEBHOOK] Delivery 4 dead-lettered after 3 attempts"), 1u);
}

TEST_F(WebhookDeliveryTest, SettledDeliveriesStartNoTask) {
  auto delivered = delivery(5, receiver.url("/hook"));
  delivered.status = WebhookStatus::Delivered;
  auto dead = delivery(6, receiver.url("/hook"));
  dead.status = WebhookStatus::DeadLettered;
  file_webhook_delivery(delivered);
  file_webhook_delivery(dead);
  EXPECT_EQ(webhook_tasks_running(), 0u);
  EXPECT_TRUE(get_webhook_delivery(5));
  EXPECT_TRUE(get_dead_letter(6));
  EXPECT_FALSE(post_webhook("ftp://127.0.0.1/x", "{}"));
}

}  // namespace
}  // namespace velta::enterprise
