#include "blockchain/finality/turbo_vote.hpp"

#include <chrono>
#include <cstring>

#include "util/clock.hpp"

namespace velta::blockchain {

namespace {
void turbo_put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

TurboVoteMessage turbo_vote_message(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                                    std::uint64_t epoch, std::uint8_t is_yes) {
  TurboVoteMessage m{};
  std::memcpy(m.data(), kTurboVoteTag.data(), 14);
  turbo_put_le64(m.data() + 14, slot);
  std::memcpy(m.data() + 22, block_hash.data(), 32);
  std::memcpy(m.data() + 54, parent_hash.data(), 32);
  turbo_put_le64(m.data() + 86, epoch);
  m[94] = is_yes;
  return m;
}

TurboVote create_turbo_vote(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                            std::uint64_t epoch, const Hash32& validator, const BlsKeypair& keypair,
                            std::uint8_t is_yes) {
  TurboVote vote;
  vote.block_hash = block_hash;
  vote.parent_hash = parent_hash;
  vote.validator = validator;
  vote.bls_signature = bls_sign(keypair.secret, turbo_vote_message(slot, block_hash, parent_hash, epoch, is_yes));
  const auto since_epoch = util::wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  vote.timestamp_ns = ns > 0 ? static_cast<u128>(ns) : 0;
  vote.slot = slot;
  vote.epoch = epoch;
  vote.bls_pubkey = keypair.public_key;
  vote.is_yes = is_yes;
  return vote;
}

bool verify_turbo_vote(const TurboVote& vote) {
  const TurboVoteMessage m = turbo_vote_message(vote.slot, vote.block_hash, vote.parent_hash, vote.epoch, vote.is_yes);
  return bls_verify(vote.bls_signature, m, vote.bls_pubkey);
}

}  // namespace velta::blockchain
