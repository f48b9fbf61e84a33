#pragma once
// The token route group: the build route, the five disabled mutation routes, the mint and
// token-account queries and the mint listing. The queries read the QMX token state under
// its read lock, held until the reply is written.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contract/storage/token_state.hpp"
#include "http/routes.hpp"

namespace velta::api {

struct TokenRouteSources {
  // The QMX token state, or nullptr before it is set.
  std::function<std::shared_ptr<contract::QmxProgram>()> program = [] { return contract::qmx_program_state(); };
};

// 410 {"error":"deprecated","message":...,"replacement":"/token/build","success":false}
// naming `operation`.
http::Response disabled_token_mutation_reply(std::string_view operation);

// The JSON forms of a mint (ten keys) and of a token account (seven keys); quantities as
// decimal text, absent texts as null.
nlohmann::json token_mint_object(const contract::TokenMint& mint);
nlohmann::json token_account_object(const contract::TokenAccount& account);

// Adds "POST /token/build", "POST /token/create", "POST /token/mint", "POST /token/transfer",
// "POST /token/burn", "POST /token/account/create", "GET /token/mints",
// "GET /token/mint/{mint}" and "GET /token/accounts/{owner}"; keeps a handler already given.
void add_token_route_handlers(std::map<std::string, http::Handler>& handlers, TokenRouteSources sources = {});

}  // namespace velta::api
