// A running devnet validator serves a QUIC peer: a test client dials it, passes the peer
// handshake and puts requests on bi-streams (block range, transaction batch, slot query) and
// one-way messages on uni-streams (a vote, a forwarded transaction without a valid signature),
// then stops on SIGTERM while the peer is still connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "netparams/network.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_message.hpp"
#include "network/handshake.hpp"
#include "network/handshake_messages.hpp"
#include "network/http_client.hpp"
#include "network/quic/quic_endpoint.hpp"
#include "network/tx_frames.hpp"
#include "node/node_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/node_process.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "tx_fabric/pre_validated_tx.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
namespace np = test_support;
using namespace std::chrono_literals;
using runtime::Task;

constexpr auto kClientBound = std::chrono::seconds(60);

// A peer that dialled the node and passed the handshake.
class StreamClient {
 public:
  StreamClient() {
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    runtime_ = std::move(*runtime::Runtime::create(options));
  }
  ~StreamClient() { close(); }

  void close() {
    if (connection_) connection_->close(0, "done");
    if (endpoint_) endpoint_->close();
    connection_.reset();
  }

  template <class T>
  std::optional<T> run(Task<T> task) {
    auto bounded = runtime_->block_on(runtime::with_timeout(std::move(task), kClientBound));
    if (!bounded) return std::nullopt;
    return std::move(*bounded);
  }

  // Dials 127.0.0.1:`port` and runs the client handshake for the node's genesis.
  Result<void, std::string> connect(std::uint16_t port, const network::Bytes32& genesis_hash) {
    network::quic::ClientConfig config;
    config.verifier = [](const network::quic::PeerCertificate&) { return std::optional<std::string>(); };
    auto endpoint = network::quic::Endpoint::bind_client(runtime_->executor(),
                                                         *network::SocketAddr::parse("127.0.0.1:0"), config);
    if (!endpoint) return Err(endpoint.error());
    endpoint_ = *endpoint;
    const network::SocketAddr node = *network::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
    auto ctx = std::make_shared<network::HandshakeContext>();
    ctx->genesis_hash = genesis_hash;
    ctx->cluster_id = netparams::cluster_identifier();
    ctx->settings.role = network::NodeRole::Wallet;  // a wallet's clock settings are not compared
    auto linked = run([&]() -> Task<Result<void, std::string>> {
      std::string server_name = "127.0.0.1";
      auto connecting = endpoint_->connect(node, std::move(server_name));
      auto connection = co_await std::move(connecting);
      if (!connection) co_return Err(connection.error().to_string());
      connection_ = *connection;
      auto bi = co_await connection_->open_bi();
      if (!bi) co_return Err(bi.error().to_string());
      network::HandshakeClientArgs args;
      args.peer_addr = node;
      args.send = std::move(bi->send);
      args.recv = std::make_shared<network::RecvSlot>(std::move(bi->recv));
      args.identity = identity_;
      auto response = co_await network::handshake_client(std::move(args), ctx);
      if (!response) co_return Err(response.error());
      co_return Result<void, std::string>{};
    }());
    if (!linked) return Err(std::string("connect did not finish"));
    return *linked;
  }

  // One request on a new bi-stream; the whole reply.
  std::optional<Bytes> request(Bytes bytes) {
    auto reply = run([&]() -> Task<std::optional<Bytes>> {
      auto bi = co_await connection_->open_bi();
      if (!bi) co_return std::nullopt;
      if (!co_await bi->send->write_all(bytes) || !co_await bi->send->finish()) co_return std::nullopt;
      auto read = co_await bi->recv->read_to_end(std::size_t{16} << 20);
      if (!read) co_return std::nullopt;
      co_return std::move(*read);
    }());
    return reply ? std::move(*reply) : std::nullopt;
  }

  // One message on a new uni-stream.
  bool push(Bytes bytes) {
    auto sent = run([&]() -> Task<bool> {
      auto stream = co_await connection_->open_uni();
      if (!stream) co_return false;
      co_return co_await (*stream)->write_all(bytes) && co_await (*stream)->finish();
    }());
    return sent.value_or(false);
  }

  // A GossipMessage request; the decoded reply.
  std::optional<network::GossipMessage> ask(network::GossipMessageData data) {
    network::GossipMessage message;
    message.sender = "test-client";
    message.data = std::move(data);
    auto reply = request(*network::encode_gossip_message(message));
    if (!reply) return std::nullopt;
    auto decoded = network::decode_gossip_message(*reply);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<network::quic::Endpoint> endpoint_;
  std::shared_ptr<network::QuicConnection> connection_;
  std::shared_ptr<const crypto::Ed25519KeyPair> identity_ = std::make_shared<const crypto::Ed25519KeyPair>(
      crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{0x5A}));
};

Bytes envelope_of(network::GossipMessageData data) {
  return *network::encode_envelope(network::new_envelope(std::move(data)));
}

std::optional<std::uint64_t> metric_value(std::uint16_t http_port, const std::string& name) {
  network::testing::HttpClient client(http_port);
  auto reply = client.request("GET", "/metrics");
  if (!reply || reply->status != 200) return std::nullopt;
  const std::string line = "\n" + name + " ";
  const auto at = reply->body.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(reply->body.substr(at + line.size()));
}

std::vector<std::string> hashes_of(const std::vector<blockchain::Block>& blocks) {
  std::vector<std::string> hashes;
  for (const auto& block : blocks) hashes.push_back(block.hash);
  return hashes;
}

class QuicStreamProcess : public np::NodeProcessFixture {};

TEST_F(QuicStreamProcess, APeerClientIsServedOverBiAndUniStreams) {
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes", np::kNoProductionWaits[0],
                           np::kNoProductionWaits[1], "SPDLOG_LEVEL=info,velta_blockchain::network::quic_tx=trace"});
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] {
    auto info = get_json("/api/chain_info");
    return info && np::json_u64(*info, "block_height") >= 3 &&
           (anchor = get_json("/blockchain/recent_blockhash")).has_value();
  })) << log_text();
  auto status = get_json("/status");
  ASSERT_TRUE(status) << log_text();
  ASSERT_TRUE((*status)["network"]["genesis_hash"].is_string()) << status->dump();
  ASSERT_TRUE((*anchor)["recent_blockhash"].is_string()) << anchor->dump();
  const std::string genesis_text = (*status)["network"]["genesis_hash"].get<std::string>();

  StreamClient client;
  auto linked = client.connect(config_["port"].get<std::uint16_t>(), network::decode_genesis_hash(genesis_text));
  ASSERT_TRUE(linked) << linked.error() << "\n" << log_text();

  // A block range: the same blocks as the HTTP route over slots the chain has passed (below
  // the newest block's slot, so no block joins the range between the two requests).
  auto by_height = get_json("/api/blocks_by_height?start=0&end=1000");
  ASSERT_TRUE(by_height && by_height->is_array() && by_height->size() >= 3) << log_text();
  const std::uint64_t end = np::json_u64(by_height->back(), "slot");
  const std::uint64_t from = std::max<std::uint64_t>(np::json_u64((*by_height)[1], "slot"), end > 150 ? end - 150 : 0);
  auto http_blocks = get_json("/api/blocks_by_slot?from=" + std::to_string(from) + "&to=" + std::to_string(end));
  ASSERT_TRUE(http_blocks && http_blocks->is_array());
  std::vector<std::string> http_hashes;
  for (const auto& block : *http_blocks) http_hashes.push_back(block["hash"].get<std::string>());
  auto range = client.ask(network::gossip::RequestBlockRange{from, end});
  ASSERT_TRUE(range) << log_text();
  auto* served = std::get_if<network::gossip::ResyncResponse>(&range->data);
  ASSERT_NE(served, nullptr);
  ASSERT_FALSE(served->blocks.empty()) << log_text();
  EXPECT_EQ(hashes_of(served->blocks), http_hashes);
  for (std::size_t i = 1; i < served->blocks.size(); ++i) {
    EXPECT_EQ(served->blocks[i].previous_hash, served->blocks[i - 1].hash) << i;
  }

  // A BTX1 batch of two signed transfers: both accepted, then known to the transaction route.
  const auto sender_key = node::read_genesis_keypair_file(
                              (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json")
                                  .string())
                              .value()
                              .value();
  const std::string sender = util::base58_encode(sender_key.public_key);
  auto anchor_bytes = util::hex_decode((*anchor)["recent_blockhash"].get<std::string>());
  ASSERT_TRUE(anchor_bytes && anchor_bytes->size() == 32);
  auto transfer = [&](std::uint64_t amount, bool sign) {
    transaction::Transaction tx;
    tx.transaction_type = transaction::TransactionType::Transfer;
    tx.from = sender;
    tx.public_key = sender;
    tx.to = util::base58_encode(crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{0x41}).public_key);
    tx.amount = amount;
    tx.fee = 5'000;
    tx.last_valid_slot = np::json_u64(*anchor, "last_valid_slot");
    std::copy(anchor_bytes->begin(), anchor_bytes->end(), tx.recent_blockhash.begin());
    const auto signature = crypto::ed25519_sign(sender_key, transaction::canonical_signing_message(tx, false));
    tx.signature = util::base58_encode(signature);
    if (!sign) tx.signature = util::base58_encode(std::array<std::uint8_t, 64>{});
    return tx;
  };
  const std::vector<transaction::Transaction> batch = {transfer(1'001, true), transfer(1'002, true)};
  auto frame = network::encode_forwarded_batch(batch);
  ASSERT_TRUE(frame);
  std::copy(network::kBatchFramePrefix.begin(), network::kBatchFramePrefix.end(), frame->begin());
  auto ack = client.request(*frame);
  ASSERT_TRUE(ack) << log_text();
  network::BatchAdmissionCounts accepted{2, 0, 0, 0};
  const auto expected_ack = network::encode_batch_ack(accepted);
  EXPECT_EQ(*ack, Bytes(expected_ack.begin(), expected_ack.end())) << log_text();
  for (const auto& tx : batch) {
    EXPECT_TRUE(wait_until(pid, [&] { return get_json("/transaction/" + tx.signature).has_value(); }))
        << tx.signature << "\n" << log_text();
  }

  // The slot query answers the node's slot.
  const std::uint64_t slot_before = np::json_u64((*get_json("/status"))["blockchain"], "current_slot");
  auto slot = client.ask(network::gossip::SlotQuery{});
  const std::uint64_t slot_after = np::json_u64((*get_json("/status"))["blockchain"], "current_slot");
  ASSERT_TRUE(slot) << log_text();
  auto* answer = std::get_if<network::gossip::SlotResponse>(&slot->data);
  ASSERT_NE(answer, nullptr);
  EXPECT_GE(answer->current_slot, slot_before);
  EXPECT_LE(answer->current_slot, slot_after + 1);

  // A vote on a uni-stream is counted.
  const auto votes_before = metric_value(http_port(), "votes_received_total");
  ASSERT_TRUE(votes_before);
  network::gossip::Vote vote;
  vote.vote.block_hash = http_hashes.back();
  vote.vote.validator_pubkey = "test-client";
  ASSERT_TRUE(client.push(envelope_of(std::move(vote))));
  EXPECT_TRUE(wait_until(pid, [&] {
    auto now = metric_value(http_port(), "votes_received_total");
    return now && *now > *votes_before;
  })) << log_text();

  // A forwarded transaction without a valid signature is refused before admission.
  tx_fabric::PreValidatedTx record;
  const auto unsigned_tx = transfer(1'003, false);
  record.tx_data = *transaction::encode_transaction_record(unsigned_tx);
  Bytes fwtx(network::kForwardedTxPrefix.begin(), network::kForwardedTxPrefix.end());
  const auto payload = *codec::compact_encode(record, codec::CompactOptions::Network);
  fwtx.insert(fwtx.end(), payload.begin(), payload.end());
  ASSERT_TRUE(client.push(fwtx));
  EXPECT_TRUE(wait_until(pid, [&] {
    return log_text().find("[LEADER_FWD] Canonical ingress rejected forwarded TX") != std::string::npos;
  })) << log_text();
  EXPECT_FALSE(get_json("/transaction/" + unsigned_tx.signature).has_value());

  // With the peer still connected, SIGTERM ends the node cleanly: the stream traffic above
  // left the process-wide handles intact for the shutdown to use.
  const np::Exit ended = stop(pid, SIGTERM).first;
  client.close();
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_EQ(ended.output.find("NODE PANIC"), std::string::npos) << ended.output;
}

}  // namespace
}  // namespace velta::startup
