#include "api/onboarding_routes.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "api/api_snapshot.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "blockchain/state/chain_state.hpp"
#include "crypto/blake3.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/decimal_text.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr const char* kOnboardingLogTarget = "velta_blockchain::validator_onboarding";
constexpr std::uint64_t kFundingFee = 5'000;
constexpr std::uint64_t kFundingComputeUnits = 200;
constexpr std::uint16_t kDefaultCommissionBps = 1'000;
constexpr std::uint16_t kMaxCommissionBps = 10'000;
constexpr std::uint64_t kDefaultRegistrationFee = 5'000;

std::uint64_t saturating_slot_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::mutex& funding_mutex() {
  static std::mutex m;
  return m;
}
FundingKeypairProvider& funding_slot() {
  static FundingKeypairProvider provider;
  return provider;
}

http::Response create_user_error(std::string message, std::uint16_t status) {
  return json_reply(json{{"message", std::move(message)}, {"status", "error"}}, status);
}

// The funding Transfer to `user`, signed with `funding`.
transaction::Transaction funding_transfer(const crypto::Ed25519KeyPair& funding, const std::string& user, u128 amount,
                                          const Hash32& blockhash, std::uint64_t anchor_slot, std::uint64_t now_ms) {
  transaction::Transaction tx;
  const std::string from = util::base58_encode(ByteView(funding.public_key.data(), funding.public_key.size()));
  tx.recent_blockhash = blockhash;
  tx.last_valid_slot = saturating_slot_add(anchor_slot, HASH_LIFETIME_SLOTS);
  tx.from = from;
  tx.to = user;
  tx.amount = amount;
  tx.compute_units = kFundingComputeUnits;
  tx.fee = kFundingFee;
  tx.public_key = from;
  tx.timestamp = now_ms;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.origin = transaction::TxOrigin::Local;
  const Bytes message = transaction::canonical_signing_message(tx, false);
  const crypto::Ed25519Signature signature = crypto::ed25519_sign(funding, message);
  tx.signature = util::base58_encode(ByteView(signature.data(), signature.size()));
  const Hash32 digest = crypto::blake3(message);
  tx.tx_hash = util::hex_encode(ByteView(digest.data(), digest.size()));
  return tx;
}

void request_no_write(velta::json::Writer&, const CreateValidatorRequest&) {}

using velta::json::Presence;
using velta::json::Reader;
namespace vj = velta::json;
const vj::RecordTable<CreateValidatorRequest, 9> kCreateValidatorRequestTable{
    "CreateValidatorRequest",
    {{
        {"pubkey", Presence::Required,
         [](Reader& r, CreateValidatorRequest& q) { return vj::assign(q.pubkey, vj::read_text(r)); }, request_no_write},
        {"amount", Presence::Required,
         [](Reader& r, CreateValidatorRequest& q) { return vj::assign(q.amount, vj::read_u64(r)); }, request_no_write},
        {"signature", Presence::Required,
         [](Reader& r, CreateValidatorRequest& q) { return vj::assign(q.signature, vj::read_text(r)); },
         request_no_write},
        {"recent_blockhash", Presence::Required,
         [](Reader& r, CreateValidatorRequest& q) { return vj::assign(q.recent_blockhash, vj::read_text(r)); },
         request_no_write},
        {"commission_bps", Presence::Optional,
         [](Reader& r, CreateValidatorRequest& q) {
           return vj::assign(q.commission_bps, vj::read_optional(r, vj::read_u16));
         },
         request_no_write},
        {"name", Presence::Optional,
         [](Reader& r, CreateValidatorRequest& q) { return vj::assign(q.name, vj::read_optional(r, vj::read_text)); },
         request_no_write},
        {"fee", Presence::Optional,
         [](Reader& r, CreateValidatorRequest& q) { return vj::assign(q.fee, vj::read_optional(r, vj::read_u64)); },
         request_no_write},
        {"timestamp", Presence::Optional,
         [](Reader& r, CreateValidatorRequest& q) {
           return vj::assign(q.timestamp, vj::read_optional(r, vj::read_u64));
         },
         request_no_write},
        {"last_valid_slot", Presence::Optional,
         [](Reader& r, CreateValidatorRequest& q) {
           return vj::assign(q.last_valid_slot, vj::read_optional(r, vj::read_u64));
         },
         request_no_write},
    }}};

// Whether `account` holds a record: in memory, in the chain's balances or in the accounts family.
runtime::Task<bool> process_account_exists(std::string account) {
  if (account::ACCOUNTS().contains(account)) co_return true;
  if (auto chain = blockchain::global_blockchain_state()) {
    auto reading = chain->read();
    auto guard = co_await std::move(reading);
    if (guard->balances.count(account)) co_return true;
  }
  std::shared_ptr<const storage::Database> db = storage::global_database();
  if (!db) co_return false;
  auto read = [db, account] {
    storage::Store& store = db->db();
    storage::ColumnFamily cf = store.cf(storage::ACCOUNTS_CF);
    if (!cf) return false;
    auto value = store.get(cf, storage::as_bytes(account));
    return value && value->has_value();
  };
  co_return co_await runtime::run_blocking(std::move(read));
}

}  // namespace

void set_create_user_funding_provider(FundingKeypairProvider provider) {
  std::lock_guard lock(funding_mutex());
  funding_slot() = std::move(provider);
}

FundingKeypairProvider create_user_funding_provider() {
  std::lock_guard lock(funding_mutex());
  return funding_slot();
}

OnboardingSources OnboardingSources::process(tx_fabric::SubmitTransactionHandler submit) {
  OnboardingSources s;
  s.submit = std::move(submit);
  s.funding = []() -> std::shared_ptr<const crypto::Ed25519KeyPair> {
    FundingKeypairProvider provider = create_user_funding_provider();
    return provider ? provider() : nullptr;
  };
  s.anchor = [] { return find_canonical_anchor(); };
  s.account_exists = [](std::string account) { return process_account_exists(std::move(account)); };
  s.snapshot_slot = []() -> std::optional<std::uint64_t> {
    auto snapshot = read_api_snapshot();
    if (!snapshot) return std::nullopt;
    return snapshot->current_slot;
  };
  s.wall_ms = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  return s;
}

// ---------------------------------------------------------------------------------------
// User creation
// ---------------------------------------------------------------------------------------

std::optional<CreateUserPath> parse_create_user_path(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t end = path.find('/');
    segments.push_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  if (segments.size() < 3 || segments[0] != "create-user" || segments[1].empty()) return std::nullopt;
  const std::optional<u128> amount = util::parse_u128_decimal(segments[2]);
  if (!amount) return std::nullopt;
  return CreateUserPath{std::string(segments[1]), *amount};
}

runtime::Task<http::Response> handle_create_user(OnboardingSources sources, std::string path) {
  const std::optional<CreateUserPath> parsed = parse_create_user_path(path);
  if (!parsed) co_return http::standard_rejection_reply(http::Rejection{http::RejectionKind::not_found, {}, {}});
  const std::string& user = parsed->user;
  const u128 capped = parsed->amount < kCreateUserBalanceCap ? parsed->amount : kCreateUserBalanceCap;
  if (parsed->amount > kCreateUserBalanceCap) {
    VLOG_WARN(kApiLogTarget, "⚠️ create-user balance capped: requested={} capped={}", u128_to_string(parsed->amount),
              u128_to_string(capped));
  }
  const std::string prefix = fmt::format("[API CreateUser for {}]", user);
  VLOG_INFO(kApiLogTarget, "{} 🚀 Starting user creation process.", prefix);

  std::shared_ptr<const crypto::Ed25519KeyPair> funding = sources.funding ? sources.funding() : nullptr;
  if (!funding) {
    VLOG_WARN(kApiLogTarget, "{} ❌ No funding key pair registered on this node", prefix);
    co_return create_user_error("Funding account not available on this node", 503);
  }
  if (sources.account_exists) {
    auto checking = sources.account_exists(user);
    if (co_await std::move(checking)) co_return create_user_error("User already exists", 400);
  }
  std::optional<CanonicalAnchor> anchor;
  if (sources.anchor) {
    auto finding = sources.anchor();
    anchor = co_await std::move(finding);
  }
  Hash32 blockhash{};
  if (!anchor || !util::hex_decode_into(anchor->hash, blockhash)) {
    VLOG_WARN(kApiLogTarget, "{} ❌ No canonical anchor for the funding transfer", prefix);
    co_return create_user_error("No recent blockhash available; retry shortly", 503);
  }
  const transaction::Transaction tx = funding_transfer(*funding, user, capped, blockhash, anchor->slot,
                                                       sources.wall_ms ? sources.wall_ms() : 0);
  if (!sources.submit) co_return create_user_error("Failed to save user: transaction admission is not running", 500);

  VLOG_INFO(kApiLogTarget, "{} 💾 Submitting the funding transfer {}", prefix, tx.tx_hash);
  const auto started = std::chrono::steady_clock::now();
  auto submitting = sources.submit(tx);
  auto bounded = runtime::with_timeout(std::move(submitting), kCreateUserSubmitBound);
  Result<tx_fabric::SubmitReply, runtime::Elapsed> outcome = co_await std::move(bounded);
  if (!outcome) {
    VLOG_ERROR(kApiLogTarget, "{} ⏰ funding transfer submission timed out after 8s", prefix);
    co_return create_user_error("Server timeout while saving user", 500);
  }
  if (!outcome->accepted()) {
    const std::string refusal = outcome->refusal_text();
    VLOG_ERROR(kApiLogTarget, "{} ❌ funding transfer refused: {}", prefix, refusal);
    co_return create_user_error(fmt::format("Failed to save user: {}", refusal), 500);
  }
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  VLOG_INFO(kApiLogTarget, "{} ✅ Funding transfer admitted in {:.3}ms", prefix, elapsed_ms);
  co_return json_reply(json{{"balance", u128_reply_value(capped)}, {"status", "success"}, {"user", user}});
}

// ---------------------------------------------------------------------------------------
// Validator registration
// ---------------------------------------------------------------------------------------

Result<CreateValidatorRequest> decode_create_validator_request(std::string_view body) {
  auto decoded = vj::read_whole_text(body, [](Reader& r) { return vj::read_record(r, kCreateValidatorRequestTable); });
  if (!decoded) return Err(decoded.error().to_string());
  return std::move(*decoded);
}

Result<transaction::Transaction> build_register_validator_transaction(const CreateValidatorRequest& request,
                                                                      std::optional<std::uint64_t> snapshot_slot) {
  auto key = util::base58_decode(request.pubkey);
  if (!key) return Err(fmt::format("Invalid base58 pubkey: {}", key.error()));
  if (key->size() != 32) return Err(fmt::format("Pubkey must be 32 bytes, got {}", key->size()));
  if (!crypto::ed25519_is_valid_point(*key)) return Err(std::string("Invalid ed25519 pubkey: not a curve point"));
  auto signature = util::base58_decode(request.signature);
  if (!signature) return Err(fmt::format("Invalid base58 signature: {}", signature.error()));
  if (signature->size() != 64) return Err(fmt::format("Signature must be 64 bytes, got {}", signature->size()));
  if (signature->back() > 31) return Err(std::string("Invalid ed25519 signature: scalar is not reduced"));
  const std::uint64_t minimum = staking::min_validator_stake();
  if (request.amount < minimum) {
    return Err(fmt::format("Minimum stake is {} tessel, requested {}", minimum, request.amount));
  }
  const std::uint16_t commission = request.commission_bps.value_or(kDefaultCommissionBps);
  if (commission > kMaxCommissionBps) {
    return Err(fmt::format("Commission {} bps exceeds max {}", commission, kMaxCommissionBps));
  }
  auto blockhash = util::hex_decode(request.recent_blockhash);
  if (!blockhash) return Err(fmt::format("Invalid recent_blockhash hex: {}", blockhash.error()));
  if (blockhash->size() != 32) return Err(fmt::format("recent_blockhash must be 32 bytes, got {}", blockhash->size()));

  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::RegisterValidator;
  tx.origin = transaction::TxOrigin::Local;
  tx.from = tx.to = tx.public_key = request.pubkey;
  tx.amount = request.amount;
  tx.compute_units = commission;
  tx.fee = request.fee.value_or(kDefaultRegistrationFee);
  tx.timestamp = request.timestamp.value_or(0);
  tx.last_valid_slot = request.last_valid_slot.value_or(
      snapshot_slot ? saturating_slot_add(*snapshot_slot, HASH_LIFETIME_SLOTS) : HASH_LIFETIME_SLOTS);
  std::copy(blockhash->begin(), blockhash->end(), tx.recent_blockhash.begin());
  tx.signature = request.signature;
  tx.tx_hash = transaction::transaction_id(tx);
  return tx;
}

runtime::Task<http::Response> handle_register_validator(OnboardingSources sources, std::string body) {
  auto request = decode_create_validator_request(body);
  if (!request) {
    co_return http::standard_rejection_reply(
        http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + request.error(), {}});
  }
  auto built = build_register_validator_transaction(*request, sources.snapshot_slot ? sources.snapshot_slot()
                                                                                    : std::nullopt);
  if (!built) co_return json_reply(json{{"error", built.error()}}, 400);
  const transaction::Transaction& tx = *built;
  tx_fabric::SubmitReply reply = tx_fabric::submission_unavailable_reply();
  if (sources.submit) {
    auto submitting = sources.submit(tx);
    reply = co_await std::move(submitting);
  }
  if (!reply.accepted()) {
    co_return json_reply(json{{"error", fmt::format("Transaction ingress rejected: {}", reply.refusal_text())}}, 400);
  }
  VLOG_INFO(kOnboardingLogTarget, "🎯 RegisterValidator TX submitted: {} stake={} commission={}bps txhash={}",
            request->pubkey, request->amount, tx.compute_units, tx.tx_hash);
  co_return json_reply(
      json{{"amount", request->amount},
           {"commission_bps", tx.compute_units},
           {"note", "Transaction will be included in a future block. Validator activates after 1 epoch warmup."},
           {"status", "submitted"},
           {"txHash", tx.tx_hash},
           {"validator", request->pubkey}},
      202);
}

void add_onboarding_route_handlers(std::map<std::string, http::Handler>& handlers, OnboardingSources sources) {
  handlers.try_emplace("POST /create-user", [sources](const http::Request& request, const http::PathParams&) {
    return handle_create_user(sources, request.path);
  });
  handlers.try_emplace("POST /api/validator/register", [sources](const http::Request& request, const http::PathParams&) {
    return handle_register_validator(sources, request.body);
  });
}

}  // namespace velta::api
