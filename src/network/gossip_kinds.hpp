#pragma once
// Which outgoing message kinds go where: tables by kind index (the variant index of
// GossipMessageData), and the small lookups the gossip paths share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <variant>

#include "network/gossip_message.hpp"

namespace velta::network {

namespace detail {
template <class Kind, class Variant>
struct KindIndex;
template <class Kind, class... Alternatives>
struct KindIndex<Kind, std::variant<Alternatives...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<Kind, Alternatives>...};
    for (std::size_t i = 0; i < sizeof...(Alternatives); ++i) {
      if (matches[i]) return i;
    }
    return sizeof...(Alternatives);
  }();
};
}  // namespace detail

template <class Kind>
inline constexpr std::size_t kind_index_of = detail::KindIndex<Kind, GossipMessageData>::value;

using KindTable = std::array<bool, kGossipKindCount>;

constexpr KindTable make_kind_table(std::initializer_list<std::size_t> kinds) {
  KindTable table{};
  for (std::size_t k : kinds) table[k] = true;
  return table;
}

constexpr std::size_t kind_count(const KindTable& table) {
  std::size_t n = 0;
  for (bool b : table) n += b ? 1 : 0;
  return n;
}

namespace kinds {
using namespace gossip;
inline constexpr std::size_t kTx = kind_index_of<Tx>;
inline constexpr std::size_t kVote = kind_index_of<Vote>;
inline constexpr std::size_t kShredData = kind_index_of<ShredData>;
inline constexpr std::size_t kProposedBlock = kind_index_of<ProposedBlock>;
inline constexpr std::size_t kPeerAnnounce = kind_index_of<PeerAnnounce>;

// Sent over UDP while UDP gossip is allowed.
inline constexpr KindTable kUdp = make_kind_table(
    {kind_index_of<Ping>, kind_index_of<Pong>, kind_index_of<PeerAnnounce>, kind_index_of<NewPeer>, kVote,
     kind_index_of<SlotBroadcast>, kind_index_of<ValidatorAnnouncement>, kind_index_of<ValidatorSetSync>, kShredData,
     kProposedBlock, kind_index_of<ProposalHeader>, kind_index_of<ValidatorSetSnapshot>, kind_index_of<ValidatorRecord>,
     kind_index_of<BlockRequest>, kind_index_of<BlockResponse>, kind_index_of<BlockResponseChain>,
     kind_index_of<ContactInfo>, kind_index_of<RouteAdvertV3>});
// Fall back to UDP when no QUIC peer exists or a QUIC send fails.
inline constexpr KindTable kCritical = make_kind_table(
    {kTx, kVote, kProposedBlock, kind_index_of<ProposalHeader>, kind_index_of<BlockRequest>,
     kind_index_of<BlockResponse>, kind_index_of<BlockResponseChain>, kind_index_of<SpillwayChunk>});
// Never sent over QUIC while UDP gossip is allowed.
inline constexpr KindTable kUdpOnly = make_kind_table(
    {kind_index_of<Ping>, kind_index_of<Pong>, kind_index_of<PeerAnnounce>, kind_index_of<NewPeer>,
     kind_index_of<SlotBroadcast>, kind_index_of<ValidatorAnnouncement>, kind_index_of<ProposalHeader>,
     kind_index_of<ValidatorRecord>, kind_index_of<BlockRequest>, kind_index_of<ContactInfo>,
     kind_index_of<RouteAdvertV3>});
// Emitted only by a staked validator.
inline constexpr KindTable kConsensusEgress = make_kind_table(
    {kVote, kind_index_of<SlotBroadcast>, kind_index_of<ResyncResponse>, kind_index_of<ValidatorAnnouncement>,
     kind_index_of<ValidatorSetSync>, kShredData, kProposedBlock, kind_index_of<ProposalHeader>,
     kind_index_of<ValidatorSetSnapshot>, kind_index_of<ValidatorSetDelta>, kind_index_of<ValidatorRecord>,
     kind_index_of<BlockResponse>, kind_index_of<BlockResponseChain>, kind_index_of<SpillwayChunk>,
     kind_index_of<ResyncFinalizedResponse>});
// Held in the consensus queue while no QUIC peer is there, and sent again by its flush.
inline constexpr KindTable kQueued = make_kind_table({kVote, kShredData, kProposedBlock});
}  // namespace kinds

static_assert(kinds::kTx == 10 && kinds::kVote == 11 && kinds::kShredData == 24 && kinds::kProposedBlock == 25);
static_assert(kind_count(kinds::kUdp) == 18);
static_assert(kind_count(kinds::kCritical) == 8);
static_assert(kind_count(kinds::kUdpOnly) == 11);
static_assert(kind_count(kinds::kConsensusEgress) == 15);

// The node's current slot: the installed slot manager's, 0 before one is installed.
std::uint64_t read_current_slot();

}  // namespace velta::network
