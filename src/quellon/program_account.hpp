#pragma once
// The vote and stake account records of the validator-set manager, kept in the column
// families `vote_accounts` and `stake_accounts`, and their compact forms. A
// ProgramAccount envelope carries the encoded VoteAccount or StakeAccount in `data`.
#include <cstdint>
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

}  // namespace velta::quellon
