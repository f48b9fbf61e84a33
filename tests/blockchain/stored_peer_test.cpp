#include <gtest/gtest.h>

#include "blockchain/stored_peer.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using codec::SocketAddress;

TEST(StoredPeers, Layout) {
  EXPECT_EQ(encode_stored_peers({}), Bytes(8, 0));

  const StoredPeer v4{"abc", SocketAddress{std::array<std::uint8_t, 4>{10, 0, 0, 5}, 9041}, std::nullopt, 7};
  const Bytes one = encode_stored_peers({v4});
  EXPECT_EQ(one.size(), 8u + 8u + 3u + 11u + 1u + 8u);
  EXPECT_EQ(util::hex_encode(one),
            "0100000000000000"          // one peer
            "0300000000000000" "616263"  // node id
            "01" "00000000" "0a000005" "5123"  // QUIC address: present, IPv4, address, port
            "00"                        // no UDP address
            "0700000000000000");        // seconds since last seen

  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  const StoredPeer v6{"", std::nullopt, SocketAddress{loopback6, 8001}, 0};
  const std::vector<StoredPeer> peers = {v4, v6};
  const Bytes both = encode_stored_peers(peers);
  EXPECT_EQ(both.size(), one.size() + 8u + 1u + 23u + 8u);
  auto back = codec::compact_decode<std::vector<StoredPeer>>(both);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, peers);
}

}  // namespace
}  // namespace velta::blockchain
