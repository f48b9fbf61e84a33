#pragma once
// The peer list kept across restarts: one value under the key "peers" in the main database's
// default column family (not the `peers` family), the StoredPeer list of
// blockchain/stored_peer.hpp. Only addresses and the whole seconds since the last contact
// survive a restart; connections, scores, advertised ports, validator bindings and budgets
// do not.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/stored_peer.hpp"
#include "network/peer_manager.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"
#include "util/bytes.hpp"

namespace velta::network {

inline constexpr std::string_view kStoredPeersKey = "peers";

std::optional<codec::SocketAddress> stored_socket_address(const std::optional<SocketAddr>& addr);
std::optional<SocketAddr> socket_addr_from_stored(const std::optional<codec::SocketAddress>& addr);

// One StoredPeer per record of the registry, ages counted at the manager's now().
std::vector<blockchain::StoredPeer> stored_peer_list(PeerManager& manager);

// Records for the stored elements: score 0, no QUIC or gossip state, the default budget, the
// stored addresses, last seen `last_seen_secs` before `now` (at `now` when the clock does not
// reach that far back). A later element with the same node id replaces an earlier one.
std::unordered_map<std::string, PeerInfo> peers_from_stored(const std::vector<blockchain::StoredPeer>& stored,
                                                            PeerClock::time_point now);

// The stored list as records (see peers_from_stored); empty when nothing is stored, the read
// fails or the value does not decode. Reads on the blocking pool; logs nothing.
runtime::Task<std::unordered_map<std::string, PeerInfo>> load_peers(std::shared_ptr<storage::Store> store,
                                                                     PeerClock::time_point now);

// Writes the whole registry as the stored list; the encoding and the write run on the blocking
// pool. Failures are logged, never returned. `manager` must outlive the call.
runtime::Task<void> save_peers(PeerManager& manager, std::shared_ptr<storage::Store> store);

// Puts an encoded list under "peers" (default column family) into `batch`.
void put_peers_in_batch(storage::WriteBatch& batch, Bytes encoded);

}  // namespace velta::network
