#pragma once
// The peer list the peer registry keeps across restarts: one StoredPeer per known peer, in
// the plain compact form (8-byte count, then per peer the node id text, the QUIC and UDP
// addresses as optional socket addresses, and the whole seconds since the peer was last
// seen, counted when the list is written).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

struct StoredPeer {
  std::string node_id;
  std::optional<codec::SocketAddress> quic_addr;
  std::optional<codec::SocketAddress> udp_addr;
  std::uint64_t last_seen_secs = 0;

  bool operator==(const StoredPeer&) const = default;
};
template <class V, codec::RecordOf<StoredPeer> T>
void compact_fields(V& v, T& p) {
  v(p.node_id, p.quic_addr, p.udp_addr, p.last_seen_secs);
}

// Sized exactly first, then written into one allocation; there is no size limit.
Bytes encode_stored_peers(const std::vector<StoredPeer>& peers);

// The list from the start of `bytes`; bytes after the last element are ignored. Fails when the
// bytes end before the count is used up, on a presence byte or address family other than 0 or
// 1, and on a node id that is not UTF-8.
codec::CompactResult<std::vector<StoredPeer>> decode_stored_peers(ByteView bytes);

}  // namespace velta::blockchain
