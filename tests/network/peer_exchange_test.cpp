#include "network/peer_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "codec/compact.hpp"
#include "network/memory_connection.hpp"
#include "network/port_support.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"

namespace velta::network {
namespace {

using testing::addr;
using PexResult = Result<std::set<std::string>, std::string>;

Bytes pex_texts(const std::vector<std::string>& texts) { return codec::compact_encode(texts).value(); }

// Answers one request on the peer's side with `reply`; records what was asked.
runtime::Task<void> answer_pex(std::shared_ptr<QuicConnection> peer, Bytes reply, std::string& asked) {
  auto stream = co_await peer->accept_bi();
  if (!stream) co_return;
  auto request = co_await stream->recv->read_to_end(64);
  if (request) asked.assign(request->begin(), request->end());
  (void)co_await stream->send->write_all(reply);
  (void)co_await stream->send->finish();
}

PexResult exchange(const Bytes& reply, std::string* asked_out = nullptr) {
  boost::asio::io_context ctx;
  auto pair = make_memory_connection_pair(addr("10.0.0.1:9001"), addr("10.0.0.5:9001"));
  runtime::TaskGroup tasks(ctx.get_executor(), 1);
  std::string asked;
  EXPECT_TRUE(tasks.try_spawn(answer_pex(pair.second, reply, asked)));
  auto result = runtime::run_to_completion(ctx, pex_request_peers(pair.first, addr("10.0.0.5:9001")));
  tasks.cancel_all();
  ctx.poll();
  if (asked_out) *asked_out = asked;
  EXPECT_TRUE(pair.first->is_open());  // the exchange never closes the connection
  return result;
}

TEST(PeerExchange, ReadsTheTextsOfTheReply) {
  std::string asked;
  auto two = exchange(pex_texts({"10.0.0.7:9001", "[::1]:9001", "10.0.0.7:9001"}), &asked);
  EXPECT_EQ(asked, "GET_PEERS");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::set<std::string>{"10.0.0.7:9001", "[::1]:9001"}));

  auto none = exchange(Bytes(8, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Bytes trailing = pex_texts({"10.0.0.7:9001"});
  trailing.push_back(0x01);
  EXPECT_EQ(exchange(trailing).value(), std::set<std::string>{"10.0.0.7:9001"});
}

TEST(PeerExchange, ReadsUpToTwoMebibytes) {
  const std::string large(kPexReplyLimit - 16, 'a');
  Bytes full = pex_texts({large});
  ASSERT_EQ(full.size(), kPexReplyLimit);
  auto read = exchange(full);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);

  full.push_back(0);
  auto over = exchange(full);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("PEX read GET_PEERS response from 10.0.0.5:9001 failed: ")) << over.error();
}

TEST(PeerExchange, RefusesMalformedReplies) {
  Bytes count_three = pex_texts({"10.0.0.7:9001", "10.0.0.8:9001"});
  count_three[0] = 3;
  Bytes not_utf8 = pex_texts({"ab"});
  not_utf8.back() = 0xff;
  const Bytes rows[] = {count_three, Bytes{}, not_utf8};
  for (const auto& reply : rows) {
    auto result = exchange(reply);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("PEX invalid GET_PEERS response from 10.0.0.5:9001: ")) << result.error();
  }
}

TEST(PeerExchange, AClosedConnectionFailsToOpenTheStream) {
  auto connection = make_memory_connection(addr("10.0.0.5:9001"));
  connection->close(1, "max peers reached");
  auto result = runtime::run_to_completion(pex_request_peers(connection, addr("10.0.0.5:9001")));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("PEX open_bi to 10.0.0.5:9001 failed: ")) << result.error();
}

}  // namespace
}  // namespace velta::network
