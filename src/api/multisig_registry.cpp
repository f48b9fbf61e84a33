#include "api/multisig_registry.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "api/slot_route.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

VELTA_COMPACT_INSTANTIATE(velta::api::MultisigAccount)
VELTA_COMPACT_INSTANTIATE(velta::api::MultisigProposal)

namespace velta::api {
namespace multisig_detail {

// Longest base58 texts that can still decode to 32 and to 64 bytes.
constexpr std::size_t kMaxKeyBase58 = 44;
constexpr std::size_t kMaxSignatureBase58 = 88;

MultisigError multisig_error(MultisigErrorKind kind, std::string text) { return {kind, std::move(text)}; }

std::string base58_blake3(std::string_view text) {
  return util::base58_encode(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::uint64_t wall_secs() { return util::unix_millis() / 1000; }

// The decoded bytes, or a text too long to decode to the wanted size (std::nullopt bytes).
struct DecodedText {
  std::optional<Bytes> bytes;
};

// base58 when the text is in the alphabet (a text longer than `max_text` is known to decode
// to more bytes than wanted without decoding it); otherwise the error.
Result<DecodedText> decode_base58_bounded(std::string_view text, std::size_t max_text) {
  auto size = util::base58_decoded_size(text);
  if (!size) return Err(std::move(size).error());
  if (text.size() > max_text) return DecodedText{};
  auto bytes = util::base58_decode(text, max_text);
  if (!bytes) return Err(std::move(bytes).error());
  return DecodedText{std::move(*bytes)};
}

Result<void, std::string> check_approval_signature(const std::string& owner, const std::string& signature,
                                                   std::string_view message) {
  auto key = decode_base58_bounded(owner, kMaxKeyBase58);
  if (!key) return Err("bad owner pubkey b58: " + key.error());
  DecodedText sig;
  if (auto b58 = decode_base58_bounded(signature, kMaxSignatureBase58)) {
    sig = std::move(*b58);
  } else {
    auto hex = util::hex_decode(signature);
    if (!hex) return Err("bad signature (neither b58 nor hex): " + hex.error());
    sig.bytes = std::move(*hex);
  }
  if (!key->bytes || key->bytes->size() != crypto::kEd25519PublicKeyLen) {
    return Err(fmt::format("invalid owner pubkey bytes: expected 32 bytes, got {}",
                           key->bytes ? std::to_string(key->bytes->size()) : std::string("more")));
  }
  if (!crypto::ed25519_is_valid_point(*key->bytes)) {
    return Err(std::string("invalid owner pubkey bytes: not a valid Ed25519 point of prime order"));
  }
  if (!sig.bytes || sig.bytes->size() != crypto::kEd25519SignatureLen) {
    return Err(fmt::format("invalid signature bytes: expected 64 bytes, got {}",
                           sig.bytes ? std::to_string(sig.bytes->size()) : std::string("more")));
  }
  if ((sig.bytes->back() & 0xe0) != 0) return Err(std::string("invalid signature bytes: scalar high bits set"));
  const ByteView msg(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  if (!crypto::ed25519_verify(*key->bytes, msg, *sig.bytes)) {
    return Err(std::string("signature does not verify against owner pubkey"));
  }
  return {};
}

template <class T>
Bytes multisig_encode(const T& value) {
  auto bytes = codec::compact_encode(value);
  return bytes ? std::move(*bytes) : Bytes{};
}

std::string multisig_key(std::string_view prefix, std::string_view id) { return std::string(prefix).append(id); }

}  // namespace multisig_detail

using multisig_detail::multisig_error;

MultisigResult<MultisigAccount> derive_multisig_account(std::vector<std::string> owners, std::uint32_t threshold,
                                                        std::uint64_t now_secs) {
  using K = MultisigErrorKind;
  if (owners.empty()) return Err(multisig_error(K::NoOwners, "At least one owner required"));
  if (owners.size() > kMaxMultisigOwners) {
    return Err(multisig_error(K::TooManyOwners,
                              fmt::format("Too many signers: {} (max {})", owners.size(), kMaxMultisigOwners)));
  }
  if (threshold == 0 || threshold > owners.size()) {
    return Err(multisig_error(K::InvalidThreshold, fmt::format("Invalid threshold {}/{}", threshold, owners.size())));
  }
  std::vector<std::string> sorted = owners;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return Err(multisig_error(K::DuplicateOwners, "Duplicate owners not allowed"));
  }
  std::string text = "multisig:";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) text += ',';
    text += sorted[i];
  }
  text += ':' + std::to_string(threshold);
  MultisigAccount account;
  account.address = multisig_detail::base58_blake3(text);
  account.owners = std::move(owners);
  account.threshold = threshold;
  account.created_at = now_secs;
  return account;
}

std::string multisig_proposal_id(std::string_view address, std::string_view to, u128 amount,
                                 std::uint64_t execution_count) {
  return multisig_detail::base58_blake3(
      fmt::format("proposal:{}:{}:{}:{}", address, to, u128_to_string(amount), execution_count));
}

MultisigResult<MultisigProposal> build_multisig_proposal(const MultisigAccount& account, std::string to, u128 amount,
                                                         const std::string& proposer, std::optional<std::string> memo,
                                                         std::uint64_t now_secs) {
  if (std::find(account.owners.begin(), account.owners.end(), proposer) == account.owners.end()) {
    return Err(multisig_error(MultisigErrorKind::NotOwner, "Not an owner: " + proposer));
  }
  MultisigProposal p;
  p.proposal_id = multisig_proposal_id(account.address, to, amount, account.execution_count);
  p.multisig_address = account.address;
  p.to = std::move(to);
  p.amount = amount;
  p.execution_count = account.execution_count;
  p.proposer = proposer;
  p.created_at = now_secs;
  p.memo = std::move(memo);
  return p;
}

MultisigResult<void> record_multisig_approval(const std::vector<std::string>& owners, MultisigProposal& proposal,
                                              const std::string& owner, std::string signature) {
  using K = MultisigErrorKind;
  if (std::find(owners.begin(), owners.end(), owner) == owners.end()) {
    return Err(multisig_error(K::NotOwner, "Not an owner: " + owner));
  }
  if (proposal.executed) return Err(multisig_error(K::AlreadyExecuted, "Proposal already executed"));
  if (proposal.approvals.contains(owner)) return Err(multisig_error(K::AlreadyApproved, "Already approved by: " + owner));
  if (auto ok = multisig_detail::check_approval_signature(owner, signature, proposal.proposal_id); !ok) {
    return Err(multisig_error(K::InvalidSignature, "Invalid signature from " + owner + ": " + ok.error()));
  }
  proposal.approvals.emplace(owner, std::move(signature));
  return {};
}

Bytes encode_multisig_account(const MultisigAccount& account) { return multisig_detail::multisig_encode(account); }
Bytes encode_multisig_proposal(const MultisigProposal& proposal) { return multisig_detail::multisig_encode(proposal); }
Bytes encode_multisig_index(const std::vector<std::string>& ids) { return multisig_detail::multisig_encode(ids); }

MultisigManager::MultisigManager(MultisigPersist persist, std::function<std::uint64_t()> now_secs,
                                 MultisigLimits limits)
    : persist_(std::move(persist)),
      now_secs_(now_secs ? std::move(now_secs) : multisig_detail::wall_secs),
      limits_(limits) {}

MultisigResult<MultisigAccount> MultisigManager::create_multisig_account(std::vector<std::string> owners,
                                                                         std::uint32_t threshold) {
  auto account = derive_multisig_account(std::move(owners), threshold, now_secs_());
  if (!account) return account;
  {
    std::unique_lock lock(accounts_mutex_);
    if (accounts_.contains(account->address)) {
      return Err(multisig_error(MultisigErrorKind::AccountExists, "Multisig account already exists: " + account->address));
    }
    if (accounts_.size() >= limits_.accounts) {
      return Err(multisig_error(MultisigErrorKind::TooManyAccounts, "Too many multisig accounts"));
    }
    accounts_.emplace(account->address, *account);
    if (persist_) {
      persist_({{multisig_detail::multisig_key(kMultisigAccountPrefix, account->address),
                 encode_multisig_account(*account)}});
    }
  }
  VLOG_INFO(kApiLogTarget, "🔐 Multisig account created: {} ({}-of-{})", util::char_prefix(account->address, 12),
            account->threshold, account->owners.size());
  return account;
}

MultisigResult<MultisigProposal> MultisigManager::create_multisig_proposal(const std::string& address, std::string to,
                                                                           const std::string& proposer, u128 amount,
                                                                           std::optional<std::string> memo) {
  MultisigResult<MultisigProposal> proposal = Err(MultisigError{});
  {
    std::shared_lock lock(accounts_mutex_);
    const auto it = accounts_.find(address);
    if (it == accounts_.end()) {
      return Err(multisig_error(MultisigErrorKind::AccountNotFound, "Multisig account not found: " + address));
    }
    proposal = build_multisig_proposal(it->second, std::move(to), amount, proposer, std::move(memo), now_secs_());
  }
  if (!proposal) return proposal;
  {
    std::unique_lock index_lock(index_mutex_);
    std::unique_lock proposals_lock(proposals_mutex_);
    if (proposals_.contains(proposal->proposal_id)) {
      return Err(multisig_error(MultisigErrorKind::ProposalExists, "Proposal already exists: " + proposal->proposal_id));
    }
    std::vector<std::string>& ids = proposal_index_[address];
    if (ids.size() >= limits_.proposals_per_account) {
      return Err(multisig_error(MultisigErrorKind::TooManyProposals, "Too many proposals for " + address));
    }
    proposals_.emplace(proposal->proposal_id, *proposal);
    ids.push_back(proposal->proposal_id);
    if (persist_) {
      persist_({{multisig_detail::multisig_key(kMultisigProposalPrefix, proposal->proposal_id),
                 encode_multisig_proposal(*proposal)},
                {multisig_detail::multisig_key(kMultisigIndexPrefix, address), encode_multisig_index(ids)}});
    }
  }
  VLOG_INFO(kApiLogTarget, "📋 Multisig proposal created: {} (amount={}, to={})",
            util::char_prefix(proposal->proposal_id, 12), u128_to_string(proposal->amount),
            util::char_prefix(proposal->to, 12));
  return proposal;
}

MultisigResult<MultisigProposal> MultisigManager::approve_multisig_proposal(const std::string& proposal_id,
                                                                            const std::string& owner,
                                                                            std::string signature) {
  MultisigProposal copy;
  std::uint32_t threshold = 0;
  {
    std::shared_lock accounts_lock(accounts_mutex_);
    std::unique_lock proposals_lock(proposals_mutex_);
    const auto p = proposals_.find(proposal_id);
    if (p == proposals_.end()) {
      return Err(multisig_error(MultisigErrorKind::ProposalNotFound, "Proposal not found: " + proposal_id));
    }
    const auto a = accounts_.find(p->second.multisig_address);
    if (a == accounts_.end()) {
      return Err(multisig_error(MultisigErrorKind::AccountNotFound,
                                "Multisig account not found: " + p->second.multisig_address));
    }
    // Checked on a copy so that a refusal leaves the stored proposal as it was.
    copy = p->second;
    if (auto ok = record_multisig_approval(a->second.owners, copy, owner, std::move(signature)); !ok) {
      return Err(std::move(ok).error());
    }
    p->second = copy;
    threshold = a->second.threshold;
    if (persist_) {
      persist_({{multisig_detail::multisig_key(kMultisigProposalPrefix, proposal_id), encode_multisig_proposal(copy)}});
    }
  }
  if (copy.approvals.size() >= threshold) {
    VLOG_INFO(kApiLogTarget, "✅ Multisig proposal {} reached threshold ({}/{})", util::char_prefix(proposal_id, 12),
              copy.approvals.size(), threshold);
  }
  return copy;
}

std::optional<MultisigAccount> MultisigManager::get_multisig_account(const std::string& address) const {
  std::shared_lock lock(accounts_mutex_);
  const auto it = accounts_.find(address);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::vector<MultisigProposal> MultisigManager::list_multisig_proposals(const std::string& address) const {
  std::vector<MultisigProposal> out;
  std::shared_lock index_lock(index_mutex_);
  const auto ids = proposal_index_.find(address);
  if (ids == proposal_index_.end()) return out;
  std::shared_lock proposals_lock(proposals_mutex_);
  for (const std::string& id : ids->second) {
    if (auto it = proposals_.find(id); it != proposals_.end()) out.push_back(it->second);
  }
  return out;
}

MultisigStats MultisigManager::multisig_stats() const {
  MultisigStats s;
  std::shared_lock accounts_lock(accounts_mutex_);
  std::shared_lock proposals_lock(proposals_mutex_);
  s.total_accounts = accounts_.size();
  s.total_proposals = proposals_.size();
  for (const auto& [id, p] : proposals_) ++(p.executed ? s.executed_proposals : s.pending_proposals);
  return s;
}

void MultisigManager::load_records(const storage::Store& db) {
  const storage::ColumnFamily cf = db.cf(storage::INDEXES_CF);
  if (cf == nullptr) return;
  storage::Cursor cursor = db.cursor(cf);
  for (cursor.seek("msig_"); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with("msig_")) break;
    if (!util::is_valid_utf8(key)) continue;
    if (key.starts_with(kMultisigAccountPrefix)) {
      auto account = codec::compact_decode<MultisigAccount>(cursor.value());
      if (!account) continue;
      std::unique_lock lock(accounts_mutex_);
      accounts_.insert_or_assign(std::string(key.substr(kMultisigAccountPrefix.size())), std::move(*account));
    } else if (key.starts_with(kMultisigProposalPrefix)) {
      auto proposal = codec::compact_decode<MultisigProposal>(cursor.value());
      if (!proposal) continue;
      std::unique_lock lock(proposals_mutex_);
      proposals_.insert_or_assign(std::string(key.substr(kMultisigProposalPrefix.size())), std::move(*proposal));
    } else if (key.starts_with(kMultisigIndexPrefix)) {
      auto ids = codec::compact_decode<std::vector<std::string>>(cursor.value());
      if (!ids) continue;
      std::unique_lock lock(index_mutex_);
      proposal_index_.insert_or_assign(std::string(key.substr(kMultisigIndexPrefix.size())), std::move(*ids));
    }
  }
}

void load_multisig(MultisigManager& manager, const storage::Store& db) {
  manager.load_records(db);
  const MultisigStats s = manager.multisig_stats();
  if (s.total_accounts > 0) {
    VLOG_INFO(kApiLogTarget, "Multisig loaded from DB: {} accounts, {} proposals ({} pending)", s.total_accounts,
              s.total_proposals, s.pending_proposals);
  }
}

std::shared_ptr<MultisigManager> multisig_manager() {
  const auto* held = MULTISIG_MANAGER.get();
  return held ? *held : nullptr;
}

namespace multisig_detail {

// Queues the records as one batch for the write actor; what cannot be queued is logged.
void persist_through_db_writer(MultisigRecordWrites writes) {
  const auto db = storage::global_database();
  const storage::DbWriterSender* sender = storage::DB_WRITER.get();
  const storage::ColumnFamily cf = db ? db->db().cf(storage::INDEXES_CF) : nullptr;
  if (sender == nullptr || cf == nullptr) {
    VLOG_WARN(kApiLogTarget, "Multisig records not stored: no database writer");
    return;
  }
  storage::WriteBatch batch;
  for (const auto& [key, value] : writes) batch.put(cf, key, value);
  if (auto sent = sender->try_send(storage::ApplyBatch{std::move(batch)}); !sent) {
    VLOG_WARN(kApiLogTarget, "Multisig records not stored: database writer {}",
              sent.error().reason == storage::SendFailure::Full ? "queue full" : "closed");
  }
}

}  // namespace multisig_detail

runtime::Task<std::shared_ptr<MultisigManager>> init_multisig_manager() {
  auto manager = std::make_shared<MultisigManager>(multisig_detail::persist_through_db_writer);
  if (auto db = storage::global_database()) {
    auto loading = runtime::run_blocking([manager, db] { load_multisig(*manager, db->db()); });
    co_await std::move(loading);
  }
  MULTISIG_MANAGER.set(manager);
  VLOG_INFO(kApiLogTarget, "Multisig manager initialized ({} accounts)", manager->multisig_stats().total_accounts);
  co_return manager;
}

}  // namespace velta::api
