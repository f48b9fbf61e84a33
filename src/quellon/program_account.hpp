#pragma once
// The vote and stake account records of the validator-set manager, kept in the column
// families `vote_accounts` and `stake_accounts`, and their compact forms. A
// ProgramAccount envelope carries the encoded VoteAccount or StakeAccount in `data`.
#include <cstdint>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::quellon {

// Index 2 is never written; a record that carries it still decodes.
enum class AccountOwner : std::uint32_t { Vote = 0, Stake = 1, Other = 2 };
constexpr std::uint32_t compact_variant_count(AccountOwner) { return 3; }

struct ProgramAccount {
  std::string pubkey;
  AccountOwner owner = AccountOwner::Vote;
  std::uint64_t balance = 0;
  Bytes data;

  bool operator==(const ProgramAccount&) const = default;
};

template <class V, codec::RecordOf<ProgramAccount> T>
void compact_fields(V& v, T& a) {
  v(a.pubkey, a.owner, a.balance, a.data);
}

struct Vote {
  std::vector<std::uint64_t> slots;
  std::string hash;
  std::optional<std::uint64_t> timestamp;

  bool operator==(const Vote&) const = default;
};

template <class V, codec::RecordOf<Vote> T>
void compact_fields(V& v, T& x) {
  v(x.slots, x.hash, x.timestamp);
}

struct VoteAccount {
  std::string node_pubkey;
  std::string authorized_voter;
  std::string authorized_withdrawer;
  std::uint8_t commission = 0;
  std::optional<std::uint64_t> root_slot;
  std::uint64_t credits = 0;
  std::uint64_t last_timestamp = 0;
  std::vector<Vote> votes;

  bool operator==(const VoteAccount&) const = default;
};

template <class V, codec::RecordOf<VoteAccount> T>
void compact_fields(V& v, T& a) {
  v(a.node_pubkey, a.authorized_voter, a.authorized_withdrawer, a.commission, a.root_slot, a.credits,
    a.last_timestamp, a.votes);
}

struct Delegation {
  std::string voter;
  std::uint64_t stake = 0;
  std::uint64_t activation_epoch = 0;
  std::uint64_t deactivation_epoch = 0;
  double warmup_cooldown_rate = 0;

  bool operator==(const Delegation&) const = default;
};

template <class V, codec::RecordOf<Delegation> T>
void compact_fields(V& v, T& d) {
  v(d.voter, d.stake, d.activation_epoch, d.deactivation_epoch, d.warmup_cooldown_rate);
}

struct StakeAccount {
  std::optional<Delegation> delegation;
  std::uint64_t reserve = 0;
  std::string staker;
  std::string withdrawer;

  bool operator==(const StakeAccount&) const = default;
};

template <class V, codec::RecordOf<StakeAccount> T>
void compact_fields(V& v, T& a) {
  v(a.delegation, a.reserve, a.staker, a.withdrawer);
}

// Balances written at creation.
inline constexpr std::uint64_t kVoteAccountBalance = 2'282'880;
inline constexpr std::uint64_t kStakeAccountReserve = 1'000'000;

// A delegation that is not deactivating, with the fixed warm-up rate.
inline Delegation new_delegation(std::string voter, std::uint64_t stake, std::uint64_t activation_epoch) {
  return Delegation{std::move(voter), stake, activation_epoch, UINT64_MAX, 0.25};
}

// Envelopes with `pubkey` = key and `data` = the encoded inner record.
inline codec::CompactResult<ProgramAccount> new_vote_program_account(std::string key, const VoteAccount& account,
                                                                      std::uint64_t balance) {
  auto data = codec::compact_encode(account);
  if (!data) return Err(std::move(data).error());
  return ProgramAccount{std::move(key), AccountOwner::Vote, balance, std::move(*data)};
}
inline codec::CompactResult<ProgramAccount> new_stake_program_account(std::string key, const StakeAccount& account,
                                                                       std::uint64_t balance) {
  auto data = codec::compact_encode(account);
  if (!data) return Err(std::move(data).error());
  return ProgramAccount{std::move(key), AccountOwner::Stake, balance, std::move(*data)};
}

// The inner record of an envelope.
inline codec::CompactResult<VoteAccount> vote_account_of(const ProgramAccount& account) {
  return codec::compact_decode<VoteAccount>(account.data);
}
inline codec::CompactResult<StakeAccount> stake_account_of(const ProgramAccount& account) {
  return codec::compact_decode<StakeAccount>(account.data);
}

}  // namespace velta::quellon
