#pragma once
// Routes that bring new accounts and validators onto the chain through ordinary transactions:
//   POST /create-user/{user}/{amount}  funds `user` with a Transfer from the funding (faucet
//                                      treasury) key pair, the amount capped at 10^10 tessel;
//                                      nothing is written to the account store directly;
//   POST /api/validator/register       turns a client-signed registration request into a
//                                      RegisterValidator transaction.
// Both hand their transaction to the submission path; neither waits for a block.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/chain_sources.hpp"
#include "api/canonical_anchor.hpp"
#include "crypto/ed25519.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/submit_reply.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::api {

inline constexpr u128 kCreateUserBalanceCap = 10'000'000'000;
inline constexpr auto kCreateUserSubmitBound = std::chrono::seconds(8);

// The key pair that funds user creation (the faucet treasury's); null while none is registered.
using FundingKeypairProvider = std::function<std::shared_ptr<const crypto::Ed25519KeyPair>()>;
// Installs the process's provider (start-up hands it the faucet treasury); unset, user creation
// answers 503.
void set_create_user_funding_provider(FundingKeypairProvider provider);
FundingKeypairProvider create_user_funding_provider();

struct OnboardingSources {
  tx_fabric::SubmitTransactionHandler submit;  // empty: submissions are refused
  FundingKeypairProvider funding;
  std::function<runtime::Task<std::optional<CanonicalAnchor>>()> anchor;
  // Whether the account already holds a record (stored, in memory or in the chain's balances).
  std::function<runtime::Task<bool>(std::string account)> account_exists;
  // The status snapshot's current slot, or nothing when it cannot be read.
  std::function<std::optional<std::uint64_t>()> snapshot_slot;
  std::function<std::uint64_t()> wall_ms;

  // The process's, over `submit`.
  static OnboardingSources process(tx_fabric::SubmitTransactionHandler submit);
};

// The user and amount of a create-user path ("/create-user/{user}/{amount}[/...]"): the raw
// second segment (non-empty) and the third read as an unsigned 128-bit decimal with an
// optional '+'; nothing when either does not read.
struct CreateUserPath {
  std::string user;
  u128 amount = 0;
};
std::optional<CreateUserPath> parse_create_user_path(std::string_view path);

runtime::Task<http::Response> handle_create_user(OnboardingSources sources, std::string path);

// The validator registration request, in its declared field order.
struct CreateValidatorRequest {
  std::string pubkey;
  std::uint64_t amount = 0;
  std::string signature;
  std::string recent_blockhash;
  std::optional<std::uint16_t> commission_bps;
  std::optional<std::string> name;
  std::optional<std::uint64_t> fee;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> last_valid_slot;
};
// The body as an object or an array of nine values; the error is the decoder's text.
Result<CreateValidatorRequest> decode_create_validator_request(std::string_view body);
// The RegisterValidator transaction of a request, or the refusal text of its checks.
Result<transaction::Transaction> build_register_validator_transaction(const CreateValidatorRequest& request,
                                                                      std::optional<std::uint64_t> snapshot_slot);

runtime::Task<http::Response> handle_register_validator(OnboardingSources sources, std::string body);

// Adds "POST /create-user" and "POST /api/validator/register"; keeps a handler already given.
void add_onboarding_route_handlers(std::map<std::string, http::Handler>& handlers, OnboardingSources sources);

}  // namespace velta::api
