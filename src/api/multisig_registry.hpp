#pragma once
// The multisignature registry: m-of-n accounts over Ed25519 owner keys, payment proposals and
// the owners' signed approvals. It lives in memory behind three blocking reader/writer locks
// (accounts, proposals, proposal ids per account; accounts before proposals, id lists before
// proposals), each held only for the map work of one operation, never across a wait. Every
// change is handed to a persistence sink as records of the `indexes` family:
//   "msig_acct:" + address -> MultisigAccount (compact)
//   "msig_prop:" + id      -> MultisigProposal (compact)
//   "msig_idx:" + address  -> the account's proposal ids (compact list of texts)
// Nothing here executes a proposal: `executed` only comes from stored records.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/compact.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"
#include "util/u128.hpp"

namespace velta::storage {
class Store;
}

namespace velta::api {

inline constexpr std::size_t kMaxMultisigOwners = 11;
inline constexpr std::size_t kMaxMultisigAccounts = 100'000;
inline constexpr std::size_t kMaxProposalsPerAccount = 1'000;
inline constexpr std::string_view kMultisigAccountPrefix = "msig_acct:";
inline constexpr std::string_view kMultisigProposalPrefix = "msig_prop:";
inline constexpr std::string_view kMultisigIndexPrefix = "msig_idx:";

struct MultisigAccount {
  std::string address;
  std::vector<std::string> owners;  // in the order given at creation
  std::uint32_t threshold = 0;
  std::uint64_t execution_count = 0;
  std::uint64_t created_at = 0;  // Unix seconds
  bool operator==(const MultisigAccount&) const = default;
};
template <class V, codec::RecordOf<MultisigAccount> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.owners, x.threshold, x.execution_count, x.created_at);
}

struct MultisigProposal {
  std::string proposal_id;
  std::string multisig_address;
  std::string to;
  u128 amount = 0;
  std::map<std::string, std::string> approvals;  // owner -> signature text as submitted
  std::uint64_t execution_count = 0;
  std::string proposer;
  bool executed = false;
  std::uint64_t created_at = 0;
  std::optional<std::string> memo;
  bool operator==(const MultisigProposal&) const = default;
};
template <class V, codec::RecordOf<MultisigProposal> T>
void compact_fields(V& v, T& x) {
  v(x.proposal_id, x.multisig_address, x.to, x.amount, x.approvals, x.execution_count, x.proposer, x.executed,
    x.created_at, x.memo);
}

enum class MultisigErrorKind : std::uint8_t {
  NoOwners,
  TooManyOwners,
  InvalidThreshold,
  DuplicateOwners,
  AccountExists,
  AccountNotFound,
  NotOwner,
  ProposalNotFound,
  AlreadyApproved,
  AlreadyExecuted,
  InvalidSignature,
  ProposalExists,
  TooManyAccounts,
  TooManyProposals,
};

struct MultisigError {
  MultisigErrorKind kind = MultisigErrorKind::NoOwners;
  std::string text;  // the client-facing message
  bool operator==(const MultisigError&) const = default;
};

template <class T>
using MultisigResult = Result<T, MultisigError>;

// Checks (no owners, more than 11, threshold 0 or above the count, a repeated owner, in this
// order) and the account: address = base58(BLAKE3("multisig:" + owners sorted bytewise and
// joined with "," + ":" + threshold)), execution_count 0, created_at `now_secs`.
MultisigResult<MultisigAccount> derive_multisig_account(std::vector<std::string> owners, std::uint32_t threshold,
                                                        std::uint64_t now_secs);

// base58(BLAKE3("proposal:{address}:{to}:{amount}:{execution_count}")).
std::string multisig_proposal_id(std::string_view address, std::string_view to, u128 amount,
                                 std::uint64_t execution_count);

// A new open proposal of `proposer` (an owner, compared byte for byte) on `account`.
MultisigResult<MultisigProposal> build_multisig_proposal(const MultisigAccount& account, std::string to, u128 amount,
                                                         const std::string& proposer, std::optional<std::string> memo,
                                                         std::uint64_t now_secs);

// Checks the owner (an owner, proposal open, not yet approved by them) and their Ed25519
// signature over the proposal id's text (base58, else hex), then records it.
MultisigResult<void> record_multisig_approval(const std::vector<std::string>& owners, MultisigProposal& proposal,
                                              const std::string& owner, std::string signature);

struct MultisigStats {
  std::uint64_t total_accounts = 0;
  std::uint64_t total_proposals = 0;
  std::uint64_t pending_proposals = 0;
  std::uint64_t executed_proposals = 0;
  bool operator==(const MultisigStats&) const = default;
};

// Records to write into `indexes`, called under the lock of the change so that writes reach
// the sink in the order of the changes. It must not block.
using MultisigRecordWrites = std::vector<std::pair<std::string, Bytes>>;
using MultisigPersist = std::function<void(MultisigRecordWrites)>;

struct MultisigLimits {
  std::size_t accounts = kMaxMultisigAccounts;
  std::size_t proposals_per_account = kMaxProposalsPerAccount;
};

class MultisigManager {
 public:
  // `persist` empty: changes stay in memory. `now_secs` empty: the wall clock.
  explicit MultisigManager(MultisigPersist persist = {}, std::function<std::uint64_t()> now_secs = {},
                           MultisigLimits limits = {});

  MultisigResult<MultisigAccount> create_multisig_account(std::vector<std::string> owners, std::uint32_t threshold);
  MultisigResult<MultisigProposal> create_multisig_proposal(const std::string& address, std::string to,
                                                            const std::string& proposer, u128 amount,
                                                            std::optional<std::string> memo);
  // A copy of the proposal after the approval.
  MultisigResult<MultisigProposal> approve_multisig_proposal(const std::string& proposal_id, const std::string& owner,
                                                             std::string signature);

  std::optional<MultisigAccount> get_multisig_account(const std::string& address) const;
  // The account's proposals in creation order; empty for an unknown address.
  std::vector<MultisigProposal> list_multisig_proposals(const std::string& address) const;
  MultisigStats multisig_stats() const;

  // Adds the multisig records of `indexes` (decodable ones; others skipped).
  void load_records(const storage::Store& db);

 private:
  MultisigPersist persist_;
  std::function<std::uint64_t()> now_secs_;
  MultisigLimits limits_;
  mutable std::shared_mutex accounts_mutex_;
  mutable std::shared_mutex proposals_mutex_;
  mutable std::shared_mutex index_mutex_;
  std::unordered_map<std::string, MultisigAccount> accounts_;
  std::unordered_map<std::string, MultisigProposal> proposals_;
  std::unordered_map<std::string, std::vector<std::string>> proposal_index_;
};

// The stored forms.
Bytes encode_multisig_account(const MultisigAccount& account);
Bytes encode_multisig_proposal(const MultisigProposal& proposal);
Bytes encode_multisig_index(const std::vector<std::string>& ids);

// Fills `manager` from the `indexes` family of `db` (nothing when it has none).
void load_multisig(MultisigManager& manager, const storage::Store& db);

inline util::SetOnce<std::shared_ptr<MultisigManager>> MULTISIG_MANAGER{"MULTISIG_MANAGER"};
// The registered manager, or nullptr.
std::shared_ptr<MultisigManager> multisig_manager();

// Makes a manager writing through DB_WRITER, loads it from GLOBAL_DATABASE on the blocking
// pool, registers it unless one is registered ("Multisig manager initialized ({} accounts)")
// and returns it.
runtime::Task<std::shared_ptr<MultisigManager>> init_multisig_manager();

}  // namespace velta::api

VELTA_COMPACT_EXTERN(velta::api::MultisigAccount)
VELTA_COMPACT_EXTERN(velta::api::MultisigProposal)
