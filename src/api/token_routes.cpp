#include "api/token_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "api/token_builder.hpp"
#include "contract/token_queries.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace velta::api {
namespace token_route_detail {

using velta::json::Presence;
using velta::json::Reader;

// The disabled routes decode their body and drop it.
struct DroppedBody {};

velta::json::JStatus drop_text(Reader& r, DroppedBody&) {
  auto v = velta::json::read_text(r);
  if (!v) return Err(std::move(v.error()));
  return {};
}
velta::json::JStatus drop_optional_text(Reader& r, DroppedBody&) {
  auto v = velta::json::read_optional(r, velta::json::read_text);
  if (!v) return Err(std::move(v.error()));
  return {};
}
velta::json::JStatus drop_u128(Reader& r, DroppedBody&) {
  auto v = r.read_u128();
  if (!v) return Err(std::move(v.error()));
  return {};
}
velta::json::JStatus drop_u8(Reader& r, DroppedBody&) {
  auto v = velta::json::read_u8(r);
  if (!v) return Err(std::move(v.error()));
  return {};
}

constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;
constexpr auto D = Presence::Defaulted;

const velta::json::RecordTable<DroppedBody, 8> kCreateBody{"TokenCreateBody",
                                                    {{{"name", R, drop_text, nullptr},
                                                      {"symbol", R, drop_text, nullptr},
                                                      {"decimals", O, drop_u8, nullptr},
                                                      {"initial_supply", O, drop_u128, nullptr},
                                                      {"mint_authority", R, drop_text, nullptr},
                                                      {"freeze_authority", D, drop_optional_text, nullptr},
                                                      {"uri", D, drop_optional_text, nullptr},
                                                      {"icon_url", D, drop_optional_text, nullptr}}}};
const velta::json::RecordTable<DroppedBody, 4> kMintToBody{"TokenMintToBody",
                                                    {{{"mint", R, drop_text, nullptr},
                                                      {"destination", R, drop_text, nullptr},
                                                      {"amount", R, drop_u128, nullptr},
                                                      {"authority", R, drop_text, nullptr}}}};
const velta::json::RecordTable<DroppedBody, 4> kTransferBody{"TokenTransferBody",
                                                      {{{"source", R, drop_text, nullptr},
                                                        {"destination", R, drop_text, nullptr},
                                                        {"amount", R, drop_u128, nullptr},
                                                        {"authority", R, drop_text, nullptr}}}};
const velta::json::RecordTable<DroppedBody, 4> kBurnBody{"TokenBurnBody",
                                                  {{{"account", R, drop_text, nullptr},
                                                    {"mint", R, drop_text, nullptr},
                                                    {"amount", R, drop_u128, nullptr},
                                                    {"authority", R, drop_text, nullptr}}}};
const velta::json::RecordTable<DroppedBody, 2> kAccountCreateBody{
    "TokenAccountCreateBody", {{{"mint", R, drop_text, nullptr}, {"owner", R, drop_text, nullptr}}}};

http::Response body_refusal(const velta::json::Error& error) {
  return http::standard_rejection_reply(
      http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + error.to_string(), {}});
}

template <std::size_t N>
http::Handler disabled_route(const velta::json::RecordTable<DroppedBody, N>& table, std::string operation) {
  return [&table, operation](const http::Request& req, const http::PathParams&) -> runtime::Task<http::Response> {
    auto decoded = velta::json::read_whole_text(req.body, [&table](Reader& r) { return velta::json::read_record(r, table); });
    if (!decoded) co_return body_refusal(decoded.error());
    co_return disabled_token_mutation_reply(operation);
  };
}

http::Response qmx_not_initialized() { return json_reply(nlohmann::json{{"error", "QMX not initialized"}}, 503); }

using ProgramSource = std::function<std::shared_ptr<contract::QmxProgram>()>;

runtime::Task<http::Response> handle_token_mint(ProgramSource source, std::string address) {
  const auto program = source();
  if (!program) co_return qmx_not_initialized();
  auto reading = program->read();
  auto guard = co_await std::move(reading);
  const auto it = guard->mints.find(address);
  if (it == guard->mints.end()) {
    co_return json_reply(nlohmann::json{{"error", "Mint not found"}, {"success", false}}, 404);
  }
  co_return json_reply(nlohmann::json{{"mint", token_mint_object(it->second)}, {"success", true}});
}

runtime::Task<http::Response> handle_token_accounts(ProgramSource source, std::string owner) {
  const auto program = source();
  if (!program) co_return qmx_not_initialized();
  auto reading = program->read();
  auto guard = co_await std::move(reading);
  nlohmann::json accounts = nlohmann::json::array();
  for (const contract::TokenAccount* account : contract::token_accounts_by_owner(*guard, owner)) {
    accounts.push_back(token_account_object(*account));
  }
  const std::size_t count = accounts.size();
  co_return json_reply(nlohmann::json{{"accounts", std::move(accounts)}, {"count", count}, {"success", true}});
}

runtime::Task<http::Response> handle_token_mints(ProgramSource source) {
  const auto program = source();
  if (!program) co_return qmx_not_initialized();
  auto reading = program->read();
  auto guard = co_await std::move(reading);
  nlohmann::json mints = nlohmann::json::array();
  for (const auto& [address, mint] : guard->mints) mints.push_back(token_mint_object(mint));
  const std::size_t count = mints.size();
  co_return json_reply(nlohmann::json{{"count", count}, {"mints", std::move(mints)}, {"success", true}});
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace token_route_detail

http::Response disabled_token_mutation_reply(std::string_view operation) {
  nlohmann::json reply = nlohmann::json::object();
  reply["success"] = false;
  reply["error"] = "deprecated";
  reply["message"] = "Direct /token/" + std::string(operation) +
                     " mutation is disabled. Token ops must now go through consensus: POST /token/build to obtain an "
                     "unsigned Transaction, sign it with the payer's ed25519 key, then POST the signed tx to "
                     "/transaction.";
  reply["replacement"] = "/token/build";
  return json_reply(reply, 410);
}

nlohmann::json token_mint_object(const contract::TokenMint& mint) {
  using token_route_detail::text_or_null;
  return nlohmann::json{{"address", mint.address},
                        {"decimals", mint.decimals},
                        {"freeze_authority", text_or_null(mint.freeze_authority)},
                        {"icon_url", text_or_null(mint.icon_url)},
                        {"is_initialized", mint.is_initialized},
                        {"mint_authority", text_or_null(mint.mint_authority)},
                        {"name", text_or_null(mint.name)},
                        {"supply", u128_to_string(mint.supply)},
                        {"symbol", text_or_null(mint.symbol)},
                        {"uri", text_or_null(mint.uri)}};
}

nlohmann::json token_account_object(const contract::TokenAccount& account) {
  using token_route_detail::text_or_null;
  const char* state = account.state == contract::AccountState::Frozen        ? "Frozen"
                      : account.state == contract::AccountState::Initialized ? "Initialized"
                                                                              : "Uninitialized";
  return nlohmann::json{{"address", account.address},
                        {"amount", u128_to_string(account.amount)},
                        {"delegate", text_or_null(account.delegate)},
                        {"delegated_amount", u128_to_string(account.delegated_amount)},
                        {"mint", account.mint},
                        {"owner", account.owner},
                        {"state", state}};
}

void add_token_route_handlers(std::map<std::string, http::Handler>& handlers, TokenRouteSources sources) {
  using namespace token_route_detail;
  handlers.try_emplace("POST /token/build",
                       [](const http::Request& req, const http::PathParams&) -> runtime::Task<http::Response> {
                         auto body = read_token_build_body(req.body);
                         if (!body) co_return body_refusal(body.error());
                         auto [value, status] = build_token_operation(std::move(*body));
                         co_return json_reply(value, status);
                       });
  handlers.try_emplace("POST /token/create", disabled_route(kCreateBody, "create"));
  handlers.try_emplace("POST /token/mint", disabled_route(kMintToBody, "mint"));
  handlers.try_emplace("POST /token/transfer", disabled_route(kTransferBody, "transfer"));
  handlers.try_emplace("POST /token/burn", disabled_route(kBurnBody, "burn"));
  handlers.try_emplace("POST /token/account/create", disabled_route(kAccountCreateBody, "account_create"));
  ProgramSource program = std::move(sources.program);
  handlers.try_emplace("GET /token/mints", [program](const http::Request&, const http::PathParams&) {
    return handle_token_mints(program);
  });
  handlers.try_emplace("GET /token/mint/{mint}", [program](const http::Request&, const http::PathParams& params) {
    return handle_token_mint(program, params.at(0));
  });
  handlers.try_emplace("GET /token/accounts/{owner}", [program](const http::Request&, const http::PathParams& params) {
    return handle_token_accounts(program, params.at(0));
  });
}

}  // namespace velta::api
