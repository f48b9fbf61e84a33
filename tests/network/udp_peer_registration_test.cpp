#include "network/udp_peer_registration.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>
#include <thread>

#include "registry_fixture.hpp"
#include "network/port_support.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "storage/db_writer.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using testing::addr;
using testing::HandClockRegistry;
using testing::AddressSink;
using testing::PeerDatabase;

TEST(UdpPeerRegistration, CreatesThenRefreshesTheAddressRecord) {
  HandClockRegistry r;
  AddressSink sink;
  test_support::CapturedLog log;
  auto registered = [&](std::string text) {
    runtime::run_to_completion(register_udp_peer(r.manager, std::move(text), sink.writer));
  };
  registered("10.0.0.5:8001");
  EXPECT_TRUE(log.contains("✅ [UDP] Registering NEW peer: 10.0.0.5:8001 at 10.0.0.5:8001"));
  PeerInfo p = r.get("10.0.0.5:8001");
  EXPECT_EQ(p.score.load(), 50);
  EXPECT_EQ(p.udp_addr, addr("10.0.0.5:8001"));
  EXPECT_EQ(p.gossip_state->addr, addr("10.0.0.5:8001"));
  EXPECT_FALSE(p.quic_addr || p.quic_state);
  {
    std::lock_guard lock(p.qos_bucket->mutex);
    EXPECT_DOUBLE_EQ(p.qos_bucket->bucket.capacity, 1'000'000);
  }

  r.t += std::chrono::seconds(30);
  registered("10.0.0.5:8001");
  EXPECT_TRUE(log.contains("🔁 [UDP] Updating peer entry: 10.0.0.5:8001 at 10.0.0.5:8001"));
  EXPECT_EQ(r.get("10.0.0.5:8001").score.load(), 51);
  EXPECT_EQ(r.get("10.0.0.5:8001").last_seen(), r.t);
  for (int i = 0; i < 50; ++i) registered("10.0.0.5:8001");
  EXPECT_EQ(r.get("10.0.0.5:8001").score.load(), 100);

  // A record under the text with another UDP address keeps it; its gossip state moves.
  PeerInfo moved("10.0.0.6:8001", r.t);
  moved.udp_addr = addr("10.0.0.9:8009");
  r.add(moved);
  registered("10.0.0.6:8001");
  EXPECT_EQ(r.get("10.0.0.6:8001").udp_addr, addr("10.0.0.9:8009"));
  EXPECT_EQ(r.get("10.0.0.6:8001").gossip_state->addr, addr("10.0.0.6:8001"));
}

TEST(UdpPeerRegistration, UnparsableTextsChangeNothing) {
  HandClockRegistry r;
  AddressSink sink;
  test_support::CapturedLog log;
  for (const char* text : {"seed.example.org:8001", "10.0.0.5", "::1:8001"}) {
    runtime::run_to_completion(register_udp_peer(r.manager, text, sink.writer));
    EXPECT_TRUE(log.contains(std::string("Invalid UDP address ") + text + ": invalid socket address syntax"));
  }
  EXPECT_TRUE(r.peers().empty());
  EXPECT_TRUE(sink.keys(storage::PEERS_CF).empty());
}

TEST(UdpPeerRegistration, WritesEveryKnownUdpAddressIntoThePeersFamily) {
  HandClockRegistry r;
  AddressSink sink;
  PeerInfo validator("ValidatorId", r.t);
  validator.udp_addr = addr("[2001:db8::7]:8001");
  r.add(validator);
  r.add(PeerInfo("NoUdpAddress", r.t));
  runtime::run_to_completion(register_udp_peer(r.manager, "10.0.0.5:8001", sink.writer));
  EXPECT_EQ(sink.keys(storage::PEERS_CF), (std::set<std::string>{"10.0.0.5:8001", "[2001:db8::7]:8001"}));
  EXPECT_TRUE(sink.keys(storage::DEFAULT_CF).empty());
}

TEST(UdpPeerRegistration, WritesAreCoalescedAndBuiltWhenWritten) {
  HandClockRegistry r;
  AddressSink sink(AddressSink::Drain::by_hand);
  boost::asio::io_context ctx;
  runtime::TaskGroup tasks(ctx.get_executor(), 16);
  ASSERT_TRUE(tasks.try_spawn(register_udp_peer(r.manager, "10.0.0.1:8001", sink.writer)));
  ctx.poll();
  for (const char* text : {"10.0.0.2:8001", "10.0.0.3:8001", "10.0.0.4:8001"}) {
    ASSERT_TRUE(tasks.try_spawn(register_udp_peer(r.manager, text, sink.writer)));
  }
  ctx.poll();
  EXPECT_EQ(tasks.size(), 1u);  // the later registrations folded their write into the pending one
  EXPECT_EQ(sink.apply(), 1u);  // one batch pending, built before the later ones
  EXPECT_EQ(sink.keys(storage::PEERS_CF).size(), 1u);
  ctx.poll();
  EXPECT_EQ(sink.apply(), 1u);  // one more, built from the registry as it is now
  EXPECT_EQ(sink.keys(storage::PEERS_CF).size(), 4u);
  ctx.poll();
  EXPECT_EQ(sink.apply(), 0u);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(UdpPeerRegistration, AFullRegistryRefreshesKnownPeersOnly) {
  HandClockRegistry r;
  AddressSink sink;
  for (std::size_t i = 0; i + 1 < kMaxPeersForUnsolicitedRecords; ++i) r.add(PeerInfo("peer-" + std::to_string(i), r.t));
  runtime::run_to_completion(register_udp_peer(r.manager, "10.0.0.5:8001", sink.writer));
  EXPECT_EQ(r.peers().size(), kMaxPeersForUnsolicitedRecords);
  runtime::run_to_completion(register_udp_peer(r.manager, "10.0.0.6:8001", sink.writer));
  EXPECT_FALSE(r.peers().contains("10.0.0.6:8001"));
  runtime::run_to_completion(register_udp_peer(r.manager, "10.0.0.5:8001", sink.writer));
  EXPECT_EQ(r.get("10.0.0.5:8001").score.load(), 51);
}

TEST(UdpPeerRegistration, WithoutAWriterTheRegistryStillChanges) {
  HandClockRegistry r;
  UdpAddressWriter absent([] { return std::optional<UdpAddressWriter::Target>(); });
  runtime::run_to_completion(register_udp_peer(r.manager, "10.0.0.5:8001", absent));
  EXPECT_EQ(r.get("10.0.0.5:8001").score.load(), 50);
}

}  // namespace
}  // namespace velta::network
