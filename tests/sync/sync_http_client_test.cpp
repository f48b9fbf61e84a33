// The sync peers' plain GET and the block fetches built on it, against a fake peer on 127.0.0.1.
#include "sync/sync_http_client.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "sync/fake_sync_peer.hpp"
#include "testing/scoped_env.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;

blockchain::Block fetch_block(std::uint64_t slot, const std::string& hash) {
  blockchain::Block b;
  b.slot = slot;
  b.index = slot;
  b.hash = hash;
  b.signature = "sig";
  return b;
}

TEST(SyncHttpClient, PeerEntriesAndQueryValues) {
  const std::pair<const char*, const char*> peers[] = {
      {" 10.0.0.1:8080 ", "10.0.0.1:8080"}, {"http://h:1/", "h:1"},        {"https://node@h:2//", "h:2"},
      {"a@b@ h:3", "h:3"},                  {"[::1]:9000", "[::1]:9000"}, {"  ", ""}};
  for (const auto& [entry, expected] : peers) EXPECT_EQ(normalize_sync_peer(entry), expected) << entry;
  EXPECT_EQ(percent_encode_query("abcDEF-0189._~"), "abcDEF-0189._~");
  EXPECT_EQ(percent_encode_query("a b&c=d/\xff"), "a%20b%26c%3Dd%2F%FF");
}

TEST(SyncHttpClient, FetchesBlocksAndNamesEveryFailure) {
  boost::asio::io_context ctx{1};
  sync_test::FakeBlockPeer peer(ctx);
  const std::string hash(64, 'a');
  peer.by_hash[hash] = {fetch_block(7, hash)};
  peer.by_slot[7] = {fetch_block(7, hash), fetch_block(7, std::string(64, 'b'))};

  auto found = runtime::run_to_completion(ctx, fetch_block_by_hash("http://" + peer.address() + "/", hash));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().hash, hash);

  auto by_slot = runtime::run_to_completion(ctx, fetch_blocks_with_fallback(peer.address(), 7, 8));
  ASSERT_TRUE(by_slot);
  EXPECT_EQ(by_slot->size(), 2u);

  auto missing = runtime::run_to_completion(ctx, fetch_block_by_hash(peer.address(), "x y"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Peer " + peer.address() + " returned HTTP 404");
  EXPECT_EQ(peer.targets.back(), "/api/block_by_hash?hash=x%20y");

  auto no_slot = runtime::run_to_completion(ctx, fetch_blocks_with_fallback(peer.address(), 9, 10));
  ASSERT_FALSE(no_slot);
  EXPECT_EQ(no_slot.error(), "Peer " + peer.address() + " could not provide blocks over HTTP or QUIC");

  auto capped = runtime::run_to_completion(ctx, sync_http_get(peer.address(), "/api/blocks_by_slot?from=7&to=8", 5s, true, 10));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "response body exceeds 10 bytes");

  // A closed port: the transport's failure, named with the peer.
  std::string closed;
  {
    boost::asio::ip::tcp::acceptor probe(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto refused = runtime::run_to_completion(ctx, fetch_block_by_hash(closed, hash));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("block_by_hash fetch from " + closed + " failed: ")) << refused.error();
}

}  // namespace
}  // namespace velta::sync
