#pragma once
// Vote admission: the one entry through which a signed vote received from the network enters
// the engine's vote pool. In order: ancient gate, signature, admission window, stake,
// committee, durable write, pool (duplicate and equivocation decided under the pool's write
// lock), slashing detector, turbo hand-off, forwarding gate, credit task, canonical check and
// the consensus manager, whose confirmation of a slot marks the confirmed block's
// transactions Confirmed in the transaction fabric.
#include <cstdint>
#include <optional>
#include <string>

#include "blockchain/finality/turbo_vote.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::vornic {

enum class VoteAdmission { Accepted, Duplicate, NotInCommittee, AncientDropped };

inline constexpr std::uint64_t kWallClockVoteLead = 600;
inline constexpr std::uint64_t kAdmissionSlotLead = 4'096;
inline constexpr std::uint64_t kDefaultCommitteeSize = 200;
inline constexpr std::uint64_t kTurboEpochSlots = 172'800;

// Whether the vote's Ed25519 signature verifies over its signing text.
inline bool verify_vote_signature(const SignedVote& vote) { return verify_signed_vote(vote); }

// The highest slot the wall clock allows: 600 while genesis >= now, else the elapsed whole
// milliseconds divided by the slot length (1 when 0), plus 600.
std::uint64_t wall_clock_vote_limit_at(std::uint64_t genesis_us, std::uint64_t now_us, std::uint64_t slot_ms);
// The same over the slot clock's genesis time and the wall clock; none without either.
std::optional<std::uint64_t> wall_clock_vote_limit();
// The admission limit: the wall-clock limit, else current_slot + 4096 (saturating).
std::uint64_t admission_slot_limit(std::optional<std::uint64_t> wall_limit, std::uint64_t current_slot);

// True when total <= max; otherwise BLAKE3(slot LE ‖ key) read as a little-endian u64 h,
// and h mod total < max.
bool in_vote_committee(std::uint64_t slot, const Ed25519PublicKeyBytes& validator, std::uint64_t total,
                       std::uint64_t max);

enum class BlsBinding { NoSignature, Verified, Failed };
// The Ed25519 signature by `validator` over the raw BLS public key bytes. NoSignature when
// the signature is not 64 bytes or the top three bits of its last byte are set.
BlsBinding verify_bls_binding(ByteView bls_pubkey_sig, const Ed25519PublicKeyBytes& validator, ByteView bls_pubkey);

// The turbo vote carried by an admitted vote; nothing when its BLS signature is not 96 bytes or
// its BLS key does not decode.
std::optional<blockchain::TurboVote> admission_turbo_vote(const SignedVote& vote);

// The validator directory's stake lookup over the engine's validator set (0 below the minimum
// validator stake; a genesis validator whose stake resolves to 0 falls back to its genesis stake).
runtime::Task<std::uint64_t> lookup_validator_stake(VornicBft& engine, const Ed25519PublicKeyBytes& validator);

// Admits one vote from `source`. Rejections: "invalid vote signature", "vote slot exceeds the
// authenticated admission window", "non-consensus voter has zero eligible stake", "failed to
// durably persist finality vote: {}", "Equivocation detected".
runtime::Task<Result<VoteAdmission>> process_vote(VornicBft& engine, SignedVote vote, std::string source);

// On a slot the consensus manager confirmed: the fabric receipts of the transactions of the
// proposed block with that hash (not of competing proposals held for the slot) move from
// Executed to Confirmed.
runtime::Task<void> mark_confirmed_receipts(std::uint64_t slot, const std::string& hash_text);

// STAND-IN: the slash of an equivocating validator does nothing yet.
runtime::Task<void> slash_validator(std::string validator_id);

}  // namespace velta::vornic
