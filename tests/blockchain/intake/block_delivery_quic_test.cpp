// process_block behind a real QUIC connection pair on 127.0.0.1: the leader produces a block
// on its own chain and database, sends it and a tampered copy on uni-streams, and the
// follower's receiver decodes each and hands it to process_block.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "blockchain/block_compact.hpp"
#include "blockchain/intake/block_delivery.hpp"
#include "blockchain/intake/intake_support.hpp"
#include "blockchain/production/block_generation.hpp"
#include "network/quic/quic_test_support.hpp"

namespace velta::blockchain {
namespace {

using network::ConnectionError;
using network::ConnectionErrorKind;
using network::QuicConnection;
using network::quic::Endpoint;

struct QuicPair {
  std::shared_ptr<QuicConnection> leader;
  std::shared_ptr<QuicConnection> follower;
};

runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> delivery_accept_one(std::shared_ptr<Endpoint> server) {
  auto incoming = co_await server->accept();
  if (!incoming) co_return Err(ConnectionError{ConnectionErrorKind::LocallyClosed, 0, "endpoint closed"});
  co_return co_await incoming->established();
}

runtime::Task<QuicPair> delivery_connect(std::shared_ptr<Endpoint> leader, std::shared_ptr<Endpoint> follower) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outbound = leader->connect(follower->local_address(), "127.0.0.1",
                                  network::quic::testing::QuicFixture::client_config());
  auto inbound = delivery_accept_one(follower);
  auto [out, in] = co_await (std::move(outbound) && std::move(inbound));
  if (!out || !in) throw std::runtime_error("QUIC connection failed");
  co_return QuicPair{*out, *in};
}

// The leader writes the block's record on a new uni-stream; the follower's receiver reads the
// stream to its end, decodes the block and runs process_block on it.
runtime::Task<Status> deliver_over_quic(QuicPair pair, Block block, const BlockDeliveryServices* services) {
  auto bytes = encode_block_record(block);
  if (!bytes) throw std::runtime_error("encode");
  auto send = co_await pair.leader->open_uni();
  if (!send) throw std::runtime_error("open_uni: " + send.error().to_string());
  if (!co_await (*send)->write_all(*bytes) || !co_await (*send)->finish()) throw std::runtime_error("write");
  auto recv = co_await pair.follower->accept_uni();
  if (!recv) throw std::runtime_error("accept_uni: " + recv.error().to_string());
  auto received = co_await (*recv)->read_to_end(8 << 20);
  if (!received) throw std::runtime_error("read: " + received.error().to_string());
  auto decoded = decode_block_record(*received);
  if (!decoded) co_return Err(std::string("undecodable block"));
  co_return co_await process_block(*decoded, *services);
}

class BlockDeliveryQuicTest : public network::quic::testing::QuicFixture {
 protected:
  BlockDeliveryQuicTest() { SEEN_BLOCK_HASHES().clear(); }
  ~BlockDeliveryQuicTest() override { SEEN_BLOCK_HASHES().clear(); }

  // The leader's block for slot 5 on the genesis block, built by block production.
  Block produce() {
    auto services = production::node_generation_services(leader_.fixture_.database, leader_.chain_);
    services.identity = test::leader_key(7);
    services.node_id = util::base58_encode(services.identity.public_key);  // the producer's key names it
    services.latest_poh_hash = [] { return std::optional<Hash32>(Hash32{1, 2, 3}); };
    auto produced = runtime::run_to_completion(
        leader_.io_, production::generate_block_for_slot(5, 0, leader_.genesis_.hash, leader_.chain_, services));
    if (!produced) throw std::runtime_error("production: " + produced.error());
    return *produced;
  }

  test::IntakeRig leader_;
  test::IntakeRig follower_;
};

TEST_F(BlockDeliveryQuicTest, FollowerAcceptsTheProducedBlockAndRefusesATamperedCopy) {
  const Block produced = produce();
  Block tampered = produced;
  tampered.timestamp += 1;
  tampered.hash = compute_block_hash(tampered);  // re-hashed, but not re-signed

  storage::ProposedBlocks proposed;
  BlockDeliveryServices services;
  services.execution = follower_.execution_;
  services.proposed = &proposed;

  auto leader = client();
  auto follower = server();
  ASSERT_TRUE(leader && follower);
  const QuicPair pair = run(delivery_connect(leader, follower));

  const Status refused = run(deliver_over_quic(pair, tampered, &services));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Block validation failed: Validation error: invalid block signature for block #1");
  const Status accepted = run(deliver_over_quic(pair, produced, &services));
  ASSERT_TRUE(accepted) << accepted.error();

  auto queued = runtime::run_to_completion(proposed.read());
  ASSERT_EQ(queued->count(5), 1u);
  ASSERT_EQ(queued->at(5).size(), 1u);
  EXPECT_EQ(queued->at(5).front().hash, produced.hash);
}

}  // namespace
}  // namespace velta::blockchain
