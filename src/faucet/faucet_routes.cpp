#include "faucet/faucet_routes.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "crypto/blake3.hpp"
#include "crypto/keypair_file.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "netparams/network.hpp"
#include "storage/database.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::faucet {
namespace faucet_route_detail {

constexpr std::string_view kFaucetTarget = "velta_blockchain::faucet";
constexpr std::uint64_t kHashLifetimeSlots = 2048;

using velta::json::Presence;
using velta::json::Reader;

const velta::json::RecordTable<FaucetRequest, 2> kFaucetRequestBody{
    "FaucetRequest",
    {{{"address", Presence::Required,
       [](Reader& r, FaucetRequest& b) { return velta::json::assign(b.address, velta::json::read_text(r)); }, nullptr},
      {"amount", Presence::Optional,
       [](Reader& r, FaucetRequest& b) {
         return velta::json::assign(b.amount, velta::json::read_optional(r, [](Reader& rr) { return rr.read_u128(); }));
       },
       nullptr}}}};

http::Response reply(const nlohmann::json& body, std::uint16_t status) { return api::json_reply(body, status); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace faucet_route_detail

using namespace faucet_route_detail;

bool is_development_network(std::string_view name) { return name == "devnet" || name == "localnet3"; }

runtime::Task<http::Response> handle_faucet_request(FaucetRequest request,
                                                    std::shared_ptr<const FaucetRouteServices> services) {
  const std::string network = services->chain_id().value_or("devnet");
  // A node built for any other network never dispenses, whatever CHAIN_ID says.
  if (lower(network).find("mainnet") != std::string::npos || !is_development_network(services->built_network)) {
    co_return reply({{"code", "FAUCET_DISABLED_MAINNET"},
                     {"error", "Faucet is disabled on mainnet. Acquire VELTA via transfers from funded accounts."},
                     {"network", network}},
                    403);
  }
  VLOG_INFO(kFaucetTarget, "[FAUCET] Network={} — faucet enabled (devnet/testnet mode)", network);
  const std::shared_ptr<FaucetState> state = services->state();
  if (!state) co_return reply({{"error", "Faucet not initialized"}}, 503);
  if (request.address.empty() || request.address.size() > kMaxFaucetAddressBytes) {
    co_return reply({{"error", "Invalid address"}}, 400);
  }
  if (auto refused = state->check_and_record(request.address)) {
    const bool cap = std::holds_alternative<error::MaxSupplyReached>(*refused);
    co_return reply({{"code", cap ? "MAX_SUPPLY_REACHED" : "RATE_LIMITED"}, {"error", faucet_error_text(*refused)}},
                    cap ? 410 : 429);
  }
  const u128 amount = request.amount ? std::min(*request.amount, state->drip_amount) : state->drip_amount;

  const FaucetKeypairBytes* registered = services->treasury_keypair();
  if (registered == nullptr) {
    VLOG_WARN(kFaucetTarget,
              "[FAUCET] Treasury keypair not loaded — refusing to dispense (legacy direct-mutate path is disabled to "
              "prevent phantom balances)");
    co_return reply({{"detail",
                      "treasury keypair not loaded; airdrops must originate from a node with the treasury keypair so "
                      "the transaction can be signed and gossiped through consensus"},
                     {"error", "faucet disabled on this node"}},
                    503);
  }
  auto keypair = crypto::keypair_from_raw_bytes(registered->view(), "treasury keypair");
  if (!keypair) {
    VLOG_ERROR(kFaucetTarget, "[FAUCET] Treasury keypair decode failed: {}", keypair.error());
    co_return reply({{"error", "Faucet keypair error"}}, 500);
  }
  const std::string treasury = util::base58_encode(keypair->public_key);
  const std::uint64_t timestamp = services->wall_millis();

  auto finding = services->anchor();
  const std::optional<api::CanonicalAnchor> anchor = co_await std::move(finding);
  if (!anchor) {
    VLOG_WARN(kFaucetTarget, "[FAUCET] no canonical anchor within HASH_LIFETIME_SLOTS; returning 503");
    co_return reply({{"detail", "node has no canonical block within HASH_LIFETIME_SLOTS of realtime; retry shortly"},
                     {"error", "faucet_anchor_unavailable"}},
                    503);
  }
  const auto anchor_bytes = util::hex_decode(anchor->hash);
  if (!anchor_bytes || anchor_bytes->size() != 32) {
    VLOG_ERROR(kFaucetTarget, "[FAUCET] canonical anchor hex decode failed: {}", anchor->hash);
    co_return reply({{"detail", "internal anchor decode error; retry shortly"}, {"error", "faucet_anchor_unavailable"}},
                    503);
  }

  transaction::Transaction tx;
  std::copy(anchor_bytes->begin(), anchor_bytes->end(), tx.recent_blockhash.begin());
  tx.last_valid_slot = anchor->slot > UINT64_MAX - kHashLifetimeSlots ? UINT64_MAX : anchor->slot + kHashLifetimeSlots;
  tx.from = treasury;
  tx.to = request.address;
  tx.amount = amount;
  tx.compute_units = kFaucetComputeUnits;
  tx.fee = kFaucetFee;
  tx.public_key = treasury;
  tx.timestamp = timestamp;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.origin = transaction::TxOrigin::Local;
  tx.read_set = {treasury, request.address};
  tx.write_set = {treasury, request.address};
  const Bytes message = transaction::canonical_signing_message(tx, false);
  tx.signature = util::base58_encode(crypto::ed25519_sign(*keypair, message));
  tx.tx_hash = util::hex_encode(crypto::blake3(message));

  if (!services->database_ready()) co_return reply({{"error", "Database not initialized"}}, 503);
  const std::string tx_hash = tx.tx_hash;
  auto submitting = services->submit(std::move(tx));
  const tx_fabric::SubmitReply submitted = co_await std::move(submitting);
  if (!submitted.accepted()) {
    const std::string text = submitted.refusal_text();
    VLOG_WARN(kFaucetTarget, "[FAUCET] ❌ TX submission failed: {}", text);
    co_return reply({{"detail", text}, {"error", "faucet tx submission failed"}}, 503);
  }
  const std::string amount_text = u128_to_string(amount);
  VLOG_WARN(kFaucetTarget, "[FAUCET] ✅ TX submitted to fabric: {} tessel → {} tx_hash={}", amount_text, request.address,
            tx_hash.substr(0, 12));
  state->add_dispensed(amount);
  co_return reply({{"address", request.address},
                   {"amount", api::u128_reply_value(amount)},
                   {"message", fmt::format("Dripped {} tessel to {} (pending block inclusion)", amount_text,
                                           request.address)},
                   {"status", "pending"},
                   {"success", true},
                   {"tx_hash", tx_hash}},
                  200);
}

http::Response faucet_stats_reply(const std::shared_ptr<FaucetState>& state) {
  if (!state) return reply({{"error", "Faucet not initialized"}}, 503);
  const FaucetStats s = state->faucet_stats();
  std::string out;
  velta::json::Writer w(out);
  w.begin_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("drip_amount");
  w.u128(s.drip_amount);
  w.key("cooldown_secs");
  w.u64(s.cooldown_secs);
  w.key("daily_limit");
  w.u64(s.daily_limit);
  w.key("active_addresses");
  w.u64(s.active_addresses);
  w.key("total_requests_today");
  w.u64(s.total_requests_today);
  w.key("total_dispensed_tessel");
  w.u128(s.total_dispensed_tessel);
  w.key("remaining_tessel");
  w.u128(s.remaining_tessel);
  w.key("max_total_supply_tessel");
  w.u128(s.max_total_supply_tessel);
  w.end_object();
  return http::Response::json(std::move(out));
}

void add_faucet_route_handlers(std::map<std::string, http::Handler>& handlers,
                               std::shared_ptr<const FaucetRouteServices> services) {
  handlers.try_emplace("POST /faucet/request", [services](const http::Request& req, const http::PathParams&) {
    return [](std::string body, std::shared_ptr<const FaucetRouteServices> s) -> runtime::Task<http::Response> {
      auto parsed = velta::json::read_whole_text(
          body, [](Reader& r) { return velta::json::read_record(r, kFaucetRequestBody); });
      if (!parsed) {
        co_return http::standard_rejection_reply(http::Rejection{
            http::RejectionKind::bad_request, "Request body deserialize error: " + parsed.error().to_string(), {}});
      }
      auto handling = handle_faucet_request(std::move(*parsed), std::move(s));
      co_return co_await std::move(handling);
    }(req.body, services);
  });
  handlers.try_emplace("GET /faucet/stats", [services](const http::Request&, const http::PathParams&) {
    return api::ready_response(faucet_stats_reply(services->state()));
  });
}

FaucetRouteServices process_faucet_route_services(tx_fabric::SubmitTransactionHandler submit) {
  FaucetRouteServices s;
  s.chain_id = [] { return util::env_text("CHAIN_ID"); };
  s.built_network = std::string(netparams::built_in_network().name);
  s.state = [] { return faucet_state(); };
  s.treasury_keypair = [] { return faucet_treasury_keypair(); };
  s.anchor = [] { return api::find_canonical_anchor(); };
  s.database_ready = [] { return storage::global_database() != nullptr; };
  s.submit = std::move(submit);
  s.wall_millis = [] { return util::unix_millis(); };
  return s;
}

}  // namespace velta::faucet
