#pragma once
// Slot, presence and route messages on unidirectional streams: a peer's slot (SlotResponse,
// SlotBroadcast) moves this node's slot manager forward, a broadcast's finalized slot is
// imported into the engine when a consensus validator sent it, signed contact records go to
// the registry and signed route advertisements into ROUTE_ADVERTS, the newest per key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "network/gossip_message.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;

inline constexpr const char* kQuicSlotsLogTarget = "velta_blockchain::network::quic_listener";
// Contact records of any other shred version are ignored.
inline constexpr std::uint16_t kExpectedShredVersion = 2;
// ROUTE_ADVERTS takes new keys only while it holds fewer than this many.
inline constexpr std::size_t kRouteAdvertsMaxKeys = 10'000;

struct SlotKindServices {
  // The slot manager's current slot; nothing without one.
  std::function<std::optional<std::uint64_t>()> current_slot;
  // sync_to_slot: true when the slot moved.
  std::function<bool(std::uint64_t)> sync_to_slot;
  // Writes the slot state file.
  std::function<Status(std::uint64_t)> persist_slot;
  // The finalized-slot import of a broadcast (peer, finalized slot, finalized hash), spawned by
  // the caller; empty without an engine.
  std::function<runtime::Task<void>(std::string, std::uint64_t, std::string)> import_finalized;
};

void handle_slot_response(const SlotKindServices& services, const std::string& peer, std::uint64_t peer_slot);
// The inline part of a SlotBroadcast; the import task is the caller's to start.
void handle_slot_broadcast(const SlotKindServices& services, const std::string& peer,
                           const gossip::SlotBroadcast& broadcast);

// ContactInfo: the registry stores a record of the expected shred version when it accepts it.
void handle_contact_info(PeerManager& peers, const std::string& peer, SignedContactInfo record);

// ROUTE_ADVERTS: the newest RouteAdvertisementV3 per key.
class RouteAdverts {
 public:
  enum class Offer { Stored, Stale, Full };
  // Stores `advert` unless the table holds one of its key at least as new, or the key is new
  // and the table is full.
  runtime::Task<Offer> offer(RouteAdvertisementV3 advert);
  runtime::Task<std::optional<RouteAdvertisementV3>> get(std::string pubkey_b58);
  runtime::Task<std::size_t> size();

 private:
  runtime::RwLock<std::map<std::string, RouteAdvertisementV3>> entries_;
};

// The process-wide table, created empty on first use.
RouteAdverts& ROUTE_ADVERTS();

// RouteAdvertV3: verified, then offered to `table`.
runtime::Task<void> handle_route_advert(RouteAdverts& table, RouteAdvertisementV3 advert);

}  // namespace velta::network
