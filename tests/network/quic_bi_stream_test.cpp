#include "network/quic_bi_stream.hpp"

#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/gossip_codec.hpp"
#include "network/memory_connection.hpp"
#include "network/peer_exchange.hpp"
#include "network/tx_frames.hpp"
#include "network/quic/quic_test_support.hpp"
#include "registry_fixture.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using util::log::Level;
using ReadResult = Result<Bytes, StreamError>;

SocketAddr at(const std::string& text) { return *SocketAddr::parse(text); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A transaction whose encodings do not also decode as a GossipMessage.
transaction::Transaction sample_transaction() {
  transaction::Transaction tx;
  tx.recent_blockhash.fill(0xFF);
  tx.from = "Sender";
  tx.amount = 5;
  return tx;
}
Bytes json_transaction() {
  std::string out;
  transaction::write_transaction_json(sample_transaction(), out);
  return text_bytes(out);
}
Bytes compact_transaction() { return *transaction::encode_transaction_record(sample_transaction()); }

Bytes encoded(GossipMessageData data, std::uint8_t version = 1) {
  GossipMessage message;
  message.protocol_version = version;
  message.sender = "9.9.9.9:9000";
  message.data = std::move(data);
  return *encode_gossip_message(message);
}

// The node's side: takes the next bi-stream of `node` and serves it.
Task<void> serve_one(std::shared_ptr<const BiStreamContext> context, std::shared_ptr<QuicConnection> node) {
  auto bi = co_await node->accept_bi();
  if (!bi) co_return;
  co_await handle_quic_stream(std::move(context), std::move(bi->send), std::move(bi->recv));
}

Task<void> wait_forever() { co_await runtime::sleep(24h); }

// A node with identity "Node" at 10.1.2.3:9001 and a requester "Peer" on in-memory connections.
struct BiStreamRig : testing::RegistryRig {
  BiStreamRig() {
    context->peer_id = "Peer";
    context->registry = manager;
    context->own_ip = "10.1.2.3";
    context->own_port = 9001;
    context->gossip_tasks = gossip_tasks;
    context->process_gossip = [this](GossipMessage message, std::string sender) -> Task<void> {
      processed.emplace_back(std::move(sender), std::move(message));
      co_return;
    };
  }
  ~BiStreamRig() { run(gossip_tasks->stop()); }

  // Opens a connection from `requester` to the node and starts serving its first bi-stream.
  std::shared_ptr<QuicConnection> connect(const std::string& requester = "10.0.0.7:5000") {
    auto pair = make_memory_connection_pair(at(requester), at("10.1.2.3:9001"));
    context->connection = pair.second;
    EXPECT_TRUE(tasks.try_spawn(serve_one(context, pair.second)));
    return pair.first;
  }

  // Sends `request` on a new bi-stream, finishes it and reads the reply to its end.
  ReadResult ask(const Bytes& request, const std::string& requester = "10.0.0.7:5000") {
    auto peer = connect(requester);
    return run([](std::shared_ptr<QuicConnection> peer, const Bytes& request) -> Task<ReadResult> {
      auto bi = co_await peer->open_bi();
      EXPECT_TRUE(co_await bi->send->write_all(request));
      EXPECT_TRUE(co_await bi->send->finish());
      co_return co_await bi->recv->read_to_end(4 * 1024 * 1024);
    }(peer, request));
  }

  std::shared_ptr<BiStreamContext> context = std::make_shared<BiStreamContext>();
  std::shared_ptr<runtime::TaskGroup> gossip_tasks = std::make_shared<runtime::TaskGroup>(ctx.get_executor(), 4);
  std::vector<std::pair<std::string, GossipMessage>> processed;
};

// What a request gets back.
enum class Expect { Nothing, Error, Pong, LatestIndexZero };

TEST(QuicBiStream, RequestFormsAndTheirReplies) {
  struct Case {
    const char* name;
    Bytes request;
    Expect expect;
    std::string error_prefix = {};
  };
  const Bytes zeros_max(MAX_MESSAGE_SIZE, 0);  // decodes as a HeartbeatPing
  Bytes zeros_over(MAX_MESSAGE_SIZE + 1, 0);
  const Case cases[] = {
      {"empty stream", {}, Expect::Nothing},
      {"two bytes of a relay magic", text_bytes("RE"), Expect::Error, "Error: Deser error: "},
      {"peer exchange with a newline", text_bytes("GET_PEERS\n"), Expect::Error, "Error: Deser error: "},
      {"latest index, no chain", text_bytes("GET_LATEST_INDEX"), Expect::LatestIndexZero},
      {"ping", encoded(gossip::HeartbeatPing{}), Expect::Pong},
      {"ping of another version", encoded(gossip::HeartbeatPing{}, 7), Expect::Pong},
      {"exactly the size limit", zeros_max, Expect::Pong},
      {"one byte over the limit", zeros_over, Expect::Error, "Error: Message too large"},
      {"kind 14", encoded(gossip::Reserved14{}), Expect::Nothing},
      {"kind 15", encoded(gossip::Reserved15{}), Expect::Nothing},
      {"slot query (not served)", encoded(gossip::SlotQuery{}), Expect::Nothing},
      {"transaction batch (not served)", text_bytes("BTX1abcd"), Expect::Nothing},
      {"relay sub-stream (not served)", text_bytes("RELY\x01\x02"), Expect::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiStreamRig rig;
    auto reply = rig.ask(c.request);
    switch (c.expect) {
      case Expect::Nothing:
        // The handler ends without a reply: its send half is dropped unfinished.
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, StreamErrorKind::Stopped);
        break;
      case Expect::LatestIndexZero:
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Bytes(8, 0));
        break;
      case Expect::Error:
      case Expect::Pong: {
        ASSERT_TRUE(reply);
        auto message = decode_gossip_message(*reply);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->protocol_version, 1);
        EXPECT_EQ(message->sender, "10.1.2.3:9001");
        EXPECT_EQ(message->ttl, 0);
        EXPECT_TRUE(message->known_peers.empty());
        if (c.expect == Expect::Pong) {
          EXPECT_TRUE(std::holds_alternative<gossip::HeartbeatPong>(message->data));
        } else {
          ASSERT_TRUE(std::holds_alternative<gossip::RawJson>(message->data));
          EXPECT_TRUE(std::get<gossip::RawJson>(message->data).json.starts_with(c.error_prefix))
              << std::get<gossip::RawJson>(message->data).json;
        }
        break;
      }
    }
    EXPECT_TRUE(rig.processed.empty());
  }
}

TEST(QuicBiStream, LogLinesOfTheQuietAndTheUnservedPaths) {
  struct Case {
    const char* name;
    Bytes request;
    std::vector<std::string> lines;  // each appears
    std::size_t total;               // lines in all, the start line included
  };
  const Case cases[] = {
      {"empty stream", {}, {}, 1},
      {"kind 14", encoded(gossip::Reserved14{}), {"handle_substream raw data: "}, 2},
      {"slot query", encoded(gossip::SlotQuery{}), {"Unhandled bi-stream request SlotQuery; stream dropped"}, 3},
      {"transaction batch", text_bytes("BTX1"), {"Unhandled bi-stream request BTX1; stream dropped"}, 2},
      {"JSON transaction", json_transaction(), {"Unhandled bi-stream request JSON transaction; stream dropped"}, 3},
      {"compact transaction",
       compact_transaction(),
       {"is_utf8=false", "Unhandled bi-stream request compact transaction; stream dropped"},
       3},
      {"not json, not a message",
       text_bytes("RE"),
       {"raw data: 2 bytes, first40hex=5245, is_utf8=true", "JSON TX parse failed: ", "| first 200 bytes: RE",
        "Sent error to client: Deser error: "},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("velta_blockchain::network::quic_transport=debug");
    BiStreamRig rig;
    (void)rig.ask(c.request);
    EXPECT_TRUE(log.contains("Handler STARTED for peer: Peer. RecvStream ID: 0, MAX_MESSAGE_SIZE = 2097152"));
    for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(log.lines().size(), c.total);
  }
}

TEST(QuicBiStream, TheJsonPreviewStopsBeforeACharacterPastTwoHundredBytes) {
  test_support::CapturedLog log("velta_blockchain::network::quic_transport=warn");
  BiStreamRig rig;
  const std::string a199(199, 'a');
  (void)rig.ask(text_bytes(a199 + "\u00e9 and more"));
  bool found = false;
  for (const auto& line : log.messages()) {
    if (line.find("JSON TX parse failed") == std::string::npos) continue;
    found = true;
    EXPECT_TRUE(line.ends_with("| first 200 bytes: " + a199)) << line;
  }
  EXPECT_TRUE(found);
}

TEST(QuicBiStream, PingNotesTheHeartbeatAndThePeerAsSeenValidator) {
  BiStreamRig rig;
  const auto key = testing::test_keypair(7);
  rig.context->peer_id = testing::key_text(key);
  std::vector<crypto::Ed25519PublicKey> seen;
  rig.context->mark_validator_seen = [&](crypto::Ed25519PublicKey k) -> Task<void> {
    seen.push_back(k);
    co_return;
  };
  rig.add(PeerInfo(rig.context->peer_id, rig.now - 100s));
  const auto before = rig.get(rig.context->peer_id).last_seen();
  ASSERT_TRUE(rig.ask(encoded(gossip::HeartbeatPing{})));
  EXPECT_GT(rig.get(rig.context->peer_id).last_seen(), before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], key.public_key);

  rig.context->peer_id = "NotAKey";
  ASSERT_TRUE(rig.ask(encoded(gossip::HeartbeatPing{})));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(QuicBiStream, LatestIndexIsTheNewestBlockBigEndian) {
  BiStreamRig rig;
  rig.context->latest_index = []() -> runtime::Task<std::uint64_t> { co_return 0x0102u; };
  EXPECT_EQ(*rig.ask(text_bytes("GET_LATEST_INDEX")), (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(QuicBiStream, OtherKindsAreHandedToGossipProcessingWhileTheGroupHasRoom) {
  test_support::CapturedLog log("velta_blockchain::network::quic_transport=debug");
  BiStreamRig rig;
  SignedContactInfo contact;
  contact.pubkey_b58 = "Someone";
  const auto request = encoded(gossip::ContactInfo{contact});
  (void)rig.ask(request);
  ASSERT_EQ(rig.processed.size(), 1u);
  EXPECT_EQ(rig.processed[0].first, "Peer");
  EXPECT_EQ(rig.processed[0].second, *decode_gossip_message(request));
  EXPECT_TRUE(log.contains("Ignored message variant: ContactInfo"));
  EXPECT_TRUE(log.contains("Gossip task done."));
  EXPECT_TRUE(log.has("Handler FINISHED for Peer.", Level::info));

  // A full group: the message is skipped, not queued.
  log.clear();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.gossip_tasks->try_spawn(wait_forever()));
  (void)rig.ask(request);
  EXPECT_EQ(rig.processed.size(), 1u);
  EXPECT_TRUE(log.contains("Gossip task group full; skipped ContactInfo"));
  EXPECT_TRUE(log.contains("Handler FINISHED for Peer."));
  EXPECT_EQ(rig.gossip_tasks->size(), 4u);
}

TEST(QuicBiStream, AStreamResetByThePeerGetsTheReadError) {
  BiStreamRig rig;
  auto peer = rig.connect();
  auto reply = rig.run([](std::shared_ptr<QuicConnection> peer) -> Task<ReadResult> {
    auto bi = co_await peer->open_bi();
    const Bytes part = text_bytes("GET_");
    EXPECT_TRUE(co_await bi->send->write_all(part));
    bi->send->reset(5);
    co_return co_await bi->recv->read_to_end(1024);
  }(peer));
  ASSERT_TRUE(reply);
  auto message = decode_gossip_message(*reply);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<gossip::RawJson>(message->data).json, "Error: Read error: stream stopped by peer (code 5)");
}

TEST(QuicBiStream, AStreamLeftOpenIsDroppedAtTheReadTimeOut) {
  BiStreamRig rig;
  auto peer = rig.connect();
  auto bi = rig.run(peer->open_bi());
  ASSERT_TRUE(bi);
  const Bytes part = text_bytes("GET_PE");
  ASSERT_TRUE(rig.run(bi->send->write_all(part)));
  rig.advance(kBiStreamReadTimeout - 1s);
  EXPECT_EQ(rig.tasks.size(), 1u);
  rig.advance(1s);
  EXPECT_EQ(rig.tasks.size(), 0u);
  auto reply = rig.run(bi->recv->read_to_end(64));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, StreamErrorKind::Stopped);
}

// Peers in the registry: "Peer" is the requester itself.
void add_exchange_peers(BiStreamRig& rig) {
  auto live = [&](std::string id, std::optional<std::string> quic, std::optional<std::string> gossip,
                  std::optional<std::uint16_t> advertised, std::chrono::seconds age = 0s) {
    PeerInfo peer(std::move(id), rig.now - age);
    if (quic) peer.quic_state = QuicPeerState{at(*quic), make_memory_connection(), true};
    if (gossip) peer.gossip_state = GossipPeerState{at(*gossip)};
    peer.advertised_quic_port = advertised;
    rig.add(std::move(peer));
  };
  live("Peer", "8.8.8.8:9000", std::nullopt, std::nullopt);
  live("PublicQuic", "8.8.4.4:9001", std::nullopt, std::nullopt);
  live("PrivateQuic", "192.168.1.5:9002", std::nullopt, std::nullopt);
  live("GossipWithPort", std::nullopt, "1.1.1.1:8001", 9003);
  live("GossipWithoutPort", std::nullopt, "1.0.0.1:8001", std::nullopt);
  live("PublicV6", "[2606:4700::1]:9005", std::nullopt, std::nullopt);
  live("Documentation", "203.0.113.9:9006", std::nullopt, std::nullopt);
  live("Stale", "8.8.8.9:9007", std::nullopt, std::nullopt, 601s);
}

Task<Result<std::set<std::string>, std::string>> exchange(std::shared_ptr<QuicConnection> peer) {
  co_return co_await pex_request_peers(std::move(peer), at("10.1.2.3:9001"));
}

TEST(QuicBiStream, PeerExchangeFiltersByTheRequestersAddress) {
  struct Case {
    const char* requester;
    std::set<std::string> expected;
  };
  const std::set<std::string> all{"8.8.4.4:9001", "192.168.1.5:9002", "1.1.1.1:9003", "[2606:4700::1]:9005",
                                  "203.0.113.9:9006"};
  const std::set<std::string> public_only{"8.8.4.4:9001", "1.1.1.1:9003", "[2606:4700::1]:9005"};
  const Case cases[] = {
      {"10.0.0.7:5000", all},
      {"127.0.0.1:5000", all},
      {"9.9.9.9:5000", public_only},
      {"[2001:4860::8]:5000", public_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requester);
    BiStreamRig rig;
    add_exchange_peers(rig);
    auto peers = rig.run(exchange(rig.connect(c.requester)));
    ASSERT_TRUE(peers) << peers.error();
    EXPECT_EQ(*peers, c.expected);
  }
}

TEST(QuicBiStream, PeerExchangeSendsAtMost256Entries) {
  BiStreamRig rig;
  for (int i = 0; i < 300; ++i) {
    PeerInfo peer("P" + std::to_string(i), rig.now);
    peer.quic_state = QuicPeerState{at("8.8." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":9000"),
                                    make_memory_connection(), true};
    rig.add(std::move(peer));
  }
  auto peers = rig.run(exchange(rig.connect()));
  ASSERT_TRUE(peers) << peers.error();
  EXPECT_EQ(peers->size(), kPexMaxEntries);
}

Task<Status> respond_after_peer_stopped(std::shared_ptr<QuicConnection> peer, std::shared_ptr<QuicConnection> node) {
  auto bi = co_await peer->open_bi();
  bi->recv->stop(kStreamStopUnread);
  auto served = co_await node->accept_bi();
  const Bytes reply = text_bytes("x");
  co_return co_await send_response("StreamHandler-Peer-0", "Peer", *served->send, reply);
}

TEST(QuicBiStream, SendResponseNamesTheFailedStep) {
  auto pair = make_memory_connection_pair(at("10.0.0.7:5000"), at("10.1.2.3:9001"));
  auto sent = runtime::run_to_completion(respond_after_peer_stopped(pair.first, pair.second));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "StreamHandler-Peer-0 write_all error: stream stopped by peer (code 2)");
}

// ---- Over real QUIC ----

class QuicBiStreamOverQuic : public quic::testing::QuicFixture {};

Task<std::shared_ptr<QuicConnection>> accept_connection(std::shared_ptr<quic::Endpoint> server) {
  auto incoming = co_await server->accept();
  if (!incoming) throw std::runtime_error("endpoint closed");
  auto conn = co_await incoming->established();
  if (!conn) throw std::runtime_error("established: " + conn.error().to_string());
  co_return *conn;
}

Task<void> serve_streams(std::shared_ptr<const BiStreamContext> context, std::shared_ptr<QuicConnection> node,
                         int count) {
  for (int i = 0; i < count; ++i) co_await serve_one(context, node);
}

Task<ReadResult> ask_over(std::shared_ptr<QuicConnection> peer, Bytes request) {
  auto bi = co_await peer->open_bi();
  if (!bi) throw std::runtime_error("open_bi: " + bi.error().to_string());
  // The node stops a stream past the limit: the write may fail, the reply still comes.
  if (co_await bi->send->write_all(request)) (void)co_await bi->send->finish();
  co_return co_await bi->recv->read_to_end(1 << 20);
}

TEST_F(QuicBiStreamOverQuic, PingAndAnOverLongRequest) {
  auto server_endpoint = server();
  auto client_endpoint = client();
  auto [pong, too_long] = run([&]() -> Task<std::pair<ReadResult, ReadResult>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [peer, node] = co_await (client_endpoint->connect(server_endpoint->local_address(), "127.0.0.1") &&
                                  accept_connection(server_endpoint));
    if (!peer) throw std::runtime_error("connect: " + peer.error().to_string());
    auto context = std::make_shared<BiStreamContext>();
    context->peer_id = "Peer";
    context->connection = node;
    context->own_ip = "127.0.0.1";
    context->own_port = server_endpoint->local_address().port;
    auto served = serve_streams(context, node, 2);
    auto asked = [](std::shared_ptr<QuicConnection> peer) -> Task<std::pair<ReadResult, ReadResult>> {
      auto first = co_await ask_over(peer, encoded(gossip::HeartbeatPing{}));
      auto second = co_await ask_over(peer, Bytes(MAX_MESSAGE_SIZE + 1, 0));
      co_return std::make_pair(std::move(first), std::move(second));
    }(*peer);
    auto replies = co_await (std::move(asked) && std::move(served));
    (*peer)->close(0, "done");
    co_return replies;
  }());
  ASSERT_TRUE(pong) << pong.error().to_string();
  auto message = decode_gossip_message(*pong);
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<gossip::HeartbeatPong>(message->data));
  EXPECT_EQ(message->sender, "127.0.0.1:" + std::to_string(server_endpoint->local_address().port));
  ASSERT_TRUE(too_long) << too_long.error().to_string();
  message = decode_gossip_message(*too_long);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<gossip::RawJson>(message->data).json, "Error: Message too large");
}

}  // namespace
}  // namespace velta::network

namespace velta::network {
namespace {

// A rig whose services answer from fakes: blocks of a range, a slot, admission outcomes.
struct ServedBiStreamRig : BiStreamRig {
  ServedBiStreamRig() {
    auto s = std::make_shared<BiStreamServices>();
    s->tx.verify_signature = [this](const transaction::Transaction&) -> Status {
      if (!signature_ok) return Err(std::string("signature mismatch"));
      return Status{};
    };
    s->tx.submit_transaction = [this](transaction::Transaction) -> Task<Status> {
      ++submitted;
      if (!admission_error.empty()) co_return Err(admission_error);
      co_return Status{};
    };
    s->tx.submit_transaction_batch = [this](std::vector<transaction::Transaction> txs, std::size_t, std::size_t,
                                            transaction::TxOrigin) -> Task<Result<BatchAdmissionCounts>> {
      co_return BatchAdmissionCounts{static_cast<std::uint32_t>(txs.size()), 0, 0, 0};
    };
    s->block_range = [this](std::string label, std::string peer, std::uint64_t from, std::uint64_t to)
        -> Task<std::vector<blockchain::Block>> {
      range_calls.push_back(fmt::format("{} {} {} {}", label.starts_with("StreamHandler-Peer-"), peer, from, to));
      std::vector<blockchain::Block> blocks(2);
      blocks[0].hash = "a";
      blocks[1].hash = "b";
      co_return blocks;
    };
    s->slot_query = []() -> Task<std::uint64_t> { co_return 4242; };
    context->services = s;
  }

  bool signature_ok = true;
  std::string admission_error;
  int submitted = 0;
  std::vector<std::string> range_calls;
};

TEST(QuicBiStreamServed, RequestsAreAnsweredByTheirServices) {
  {
    ServedBiStreamRig rig;
    std::vector<transaction::Transaction> batch(3, sample_transaction());
    auto frame = *encode_forwarded_batch(batch);
    std::copy(kBatchFramePrefix.begin(), kBatchFramePrefix.end(), frame.begin());
    auto reply = rig.ask(frame);
    ASSERT_TRUE(reply);
    const auto ack = encode_batch_ack({3, 0, 0, 0});
    EXPECT_EQ(*reply, Bytes(ack.begin(), ack.end()));
  }
  {
    ServedBiStreamRig rig;
    auto reply = rig.ask(encoded(gossip::RequestBlockRange{5, 9}, 3));
    ASSERT_TRUE(reply);
    auto message = decode_gossip_message(*reply);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->protocol_version, 3);  // copied from the request
    EXPECT_EQ(message->sender, "10.1.2.3:9001");
    ASSERT_TRUE(std::holds_alternative<gossip::ResyncResponse>(message->data));
    EXPECT_EQ(std::get<gossip::ResyncResponse>(message->data).blocks.size(), 2u);
    EXPECT_EQ(rig.range_calls, std::vector<std::string>{"true Peer 5 9"});
  }
  {
    ServedBiStreamRig rig;
    test_support::CapturedLog log;
    auto reply = rig.ask(encoded(gossip::SlotQuery{}));
    ASSERT_TRUE(reply);
    auto message = decode_gossip_message(*reply);
    ASSERT_TRUE(message && std::holds_alternative<gossip::SlotResponse>(message->data));
    EXPECT_EQ(std::get<gossip::SlotResponse>(message->data).current_slot, 4242u);
    EXPECT_TRUE(log.contains("Sent SlotResponse with slot 4242 to Peer"));
  }
}

TEST(QuicBiStreamServed, ASingleTransactionIsCheckedThenAdmittedAndAnsweredInText) {
  struct Case {
    const char* name;
    Bytes request;
    bool signature_ok;
    std::string admission_error;
    std::string reply;
    int submitted;
  };
  const Case cases[] = {
      {"JSON, admitted", json_transaction(), true, "", "ACK: tx_received", 1},
      {"compact, admitted", compact_transaction(), true, "", "ACK: tx_received", 1},
      {"bad signature, never submitted", json_transaction(), false, "", "ERR: sig_invalid: signature mismatch", 0},
      {"refused by admission", compact_transaction(), true, "Duplicate transaction", "ERR: Duplicate transaction", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedBiStreamRig rig;
    rig.signature_ok = c.signature_ok;
    rig.admission_error = c.admission_error;
    auto reply = rig.ask(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->end()), c.reply);
    EXPECT_EQ(rig.submitted, c.submitted);
  }
}

}  // namespace
}  // namespace velta::network
