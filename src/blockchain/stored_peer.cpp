#include "blockchain/stored_peer.hpp"

#include <new>

namespace velta::blockchain {

Bytes encode_stored_peers(const std::vector<StoredPeer>& peers) {
  // Under the plain options only running out of memory can fail.
  auto bytes = codec::compact_encode(peers);
  if (!bytes) throw std::bad_alloc();
  return std::move(*bytes);
}

codec::CompactResult<std::vector<StoredPeer>> decode_stored_peers(ByteView bytes) {
  return codec::compact_decode<std::vector<StoredPeer>>(bytes);
}

}  // namespace velta::blockchain
