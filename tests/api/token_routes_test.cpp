#include "api/token_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "network/http_client.hpp"
#include "network/node_routes.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

struct TokenWorld {
  std::shared_ptr<contract::QmxProgram> program = std::make_shared<contract::QmxProgram>();
  bool set = true;
  std::map<std::string, http::Handler> handlers;

  TokenWorld() {
    TokenRouteSources sources;
    sources.program = [this] { return set ? program : nullptr; };
    add_token_route_handlers(handlers, sources);
  }

  http::Response get(const std::string& key, std::vector<std::string> params = {}) {
    http::Request req;
    req.method = "GET";
    return runtime::run_to_completion(handlers.at(key)(req, params));
  }
};

contract::TokenMint bare_mint(std::string address, u128 supply) {
  contract::TokenMint m;
  m.address = std::move(address);
  m.supply = supply;
  m.decimals = 6;
  return m;
}

TEST(TokenQueries, NotInitialisedBeforeTheProgram) {
  TokenWorld w;
  w.set = false;
  for (const auto& [key, params] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"GET /token/mint/{mint}", {"any"}}, {"GET /token/accounts/{owner}", {"any"}}, {"GET /token/mints", {}}}) {
    const auto reply = w.get(key, params);
    EXPECT_EQ(reply.status, 503) << key;
    EXPECT_EQ(reply.body, R"({"error":"QMX not initialized"})") << key;
  }
}

TEST(TokenQueries, MintObjectsAndListing) {
  TokenWorld w;
  {
    auto state = *w.program->try_write();
    state->mints.emplace("MintNull", bare_mint("MintNull", 0));
    contract::TokenMint full = bare_mint("MintFull", u128{1} << 64);
    full.mint_authority = "auth";
    full.freeze_authority = "freeze";
    full.name = "Coin";
    full.symbol = "CNX";
    full.uri = "https://u";
    full.icon_url = "https://i";
    full.is_initialized = true;
    state->mints.emplace("MintFull", full);
  }
  const auto bare = w.get("GET /token/mint/{mint}", {"MintNull"});
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body,
            R"({"mint":{"address":"MintNull","decimals":6,"freeze_authority":null,"icon_url":null,)"
            R"("is_initialized":false,"mint_authority":null,"name":null,"supply":"0","symbol":null,"uri":null},)"
            R"("success":true})");
  const auto full = w.get("GET /token/mint/{mint}", {"MintFull"});
  EXPECT_EQ(json::parse(full.body)["mint"]["supply"], "18446744073709551616");
  EXPECT_EQ(json::parse(full.body)["mint"]["name"], "Coin");

  const auto missing = w.get("GET /token/mint/{mint}", {"mintfull"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Mint not found","success":false})");

  const auto listing = json::parse(w.get("GET /token/mints").body);
  EXPECT_EQ(listing.begin().key(), "count");
  EXPECT_EQ(listing["count"], 2);
  EXPECT_EQ(listing["success"], true);
  for (const auto& mint : listing["mints"]) {
    const auto single = json::parse(w.get("GET /token/mint/{mint}", {mint["address"].get<std::string>()}).body);
    EXPECT_EQ(single["mint"], mint);
  }
  w.program->try_write().value()->mints.clear();
  EXPECT_EQ(w.get("GET /token/mints").body, R"({"count":0,"mints":[],"success":true})");
}

TEST(TokenQueries, AccountsOfAnOwner) {
  TokenWorld w;
  {
    auto state = *w.program->try_write();
    for (int i = 0; i < 3; ++i) {
      contract::TokenAccount a;
      a.address = "acct" + std::to_string(i);
      a.mint = "mint" + std::to_string(i);
      a.owner = "alice";
      a.amount = u128{5} + static_cast<unsigned>(i);
      a.state = i == 0 ? contract::AccountState::Frozen : contract::AccountState::Initialized;
      if (i == 1) {
        a.delegate = "bob";
        a.delegated_amount = u128{1} << 70;
      }
      state->accounts.emplace(a.address, a);
    }
    contract::TokenAccount other;
    other.address = "acct9";
    other.owner = "Alice";
    state->accounts.emplace(other.address, other);
  }
  const auto reply = json::parse(w.get("GET /token/accounts/{owner}", {"alice"}).body);
  EXPECT_EQ(reply["count"], 3);
  ASSERT_EQ(reply["accounts"].size(), 3u);
  std::map<std::string, json> by_address;
  for (const auto& a : reply["accounts"]) by_address[a["address"].get<std::string>()] = a;
  EXPECT_EQ(by_address["acct0"], json({{"address", "acct0"},
                                       {"amount", "5"},
                                       {"delegate", nullptr},
                                       {"delegated_amount", "0"},
                                       {"mint", "mint0"},
                                       {"owner", "alice"},
                                       {"state", "Frozen"}}));
  EXPECT_EQ(by_address["acct1"]["delegate"], "bob");
  EXPECT_EQ(by_address["acct1"]["delegated_amount"], "1180591620717411303424");
  EXPECT_EQ(w.get("GET /token/accounts/{owner}", {"nobody"}).body, R"({"accounts":[],"count":0,"success":true})");
}

TEST(TokenQueries, DisabledMutationReply) {
  for (const char* word : {"create", "mint", "transfer", "burn", "account_create"}) {
    const auto reply = disabled_token_mutation_reply(word);
    EXPECT_EQ(reply.status, 410);
    EXPECT_EQ(reply.body, std::string(R"({"error":"deprecated","message":"Direct /token/)") + word +
                              " mutation is disabled. Token ops must now go through consensus: POST /token/build to "
                              "obtain an unsigned Transaction, sign it with the payer's ed25519 key, then POST the "
                              R"(signed tx to /transaction.","replacement":"/token/build","success":false})");
  }
}

// The node route tree with the token handlers, on 127.0.0.1 and an ephemeral port.
struct TokenTreeServer {
  TokenTreeServer() {
    runtime::RuntimeOptions o;
    o.thread_name = "test-token";
    o.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    network::NodeRouteInputs tree;
    tree.security = security::make_api_security(security::default_security_config());
    add_token_route_handlers(tree.handlers);
    auto routes = std::make_shared<const http::RouteSet>(network::build_http_routes(std::move(tree), *tasks));
    auto listener = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
    port = *network::local_port(listener->get());
    tasks->try_spawn(http::serve_listener(listener->release(), routes, http::full_server_options("http-api")));
  }
  ~TokenTreeServer() {
    tasks.reset();
    rt->shutdown();
  }

  std::optional<network::testing::HttpReply> send(const std::string& head) {
    network::testing::HttpClient client(port);
    if (!client.send(head)) return std::nullopt;
    return client.read_reply();
  }
  std::optional<network::testing::HttpReply> post(const std::string& path, const std::string& body,
                                                  const std::string& headers = "") {
    network::testing::HttpClient client(port);
    return client.request("POST", path, headers, body);
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
};

// A valid body of exactly `size` bytes: `prefix` and a padding member.
std::string padded_body(const std::string& members, std::size_t size) {
  const std::string head = "{" + members + ",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(TokenRoutes, BodyLimitsFromTheDeclaredLength) {
  TokenTreeServer server;
  const struct {
    const char* path;
    const char* members;
    std::size_t limit;
    int status;
  } cases[] = {
      {"/token/build", R"("op":"nope","payer":"p","params":null)", 65'536, 400},
      {"/token/create", R"("name":"n","symbol":"s","mint_authority":"a")", 65'536, 410},
      {"/token/mint", R"("mint":"m","destination":"d","amount":1,"authority":"a")", 16'384, 410},
      {"/token/transfer", R"("source":"s","destination":"d","amount":0,"authority":"a")", 16'384, 410},
      {"/token/burn", R"("account":"s","mint":"d","amount":1,"authority":"a")", 16'384, 410},
      {"/token/account/create", R"("mint":"m","owner":"o")", 8'192, 410},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto passed = server.post(c.path, padded_body(c.members, c.limit));
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, c.status) << passed->body;
    auto over = server.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                            std::to_string(c.limit + 1) + "\r\n\r\n");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    auto chunked = server.send(std::string("POST ") + c.path +
                               " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 411);
    network::testing::HttpClient get(server.port);
    auto wrong_method = get.request("GET", c.path);
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(wrong_method->body, "HTTP method not allowed");
    auto extra = server.post(std::string(c.path) + "/more", "{}");
    ASSERT_TRUE(extra);
    // Not this route: no route, or the query of the same path under GET.
    EXPECT_EQ(extra->status, std::string(c.path) == "/token/mint" ? 405 : 404);
  }
}

TEST(TokenRoutes, ContentTypeAndBodyDecoding) {
  TokenTreeServer server;
  const std::string transfer = R"({"source":"s","destination":"d","amount":5,"authority":"a"})";
  const struct {
    const char* path;
    std::string body;
    std::string headers;
    int status;
    const char* text;  // in the body
  } cases[] = {
      {"/token/transfer", transfer, "Content-Type: text/plain\r\n", 415, "The request's content-type is not supported"},
      {"/token/transfer", transfer, "Content-Type: application/json; charset=utf-8\r\n", 410, "transfer"},
      {"/token/transfer", transfer, "", 410, "transfer"},
      {"/token/transfer", R"({"source":"s","destination":"d","amount":5})", "", 400, "missing field `authority`"},
      {"/token/transfer", R"({"source":"s","destination":"d"})", "", 400, "missing field `amount`"},
      {"/token/transfer", R"({"source":"s","destination":"d","amount":5,"amount":5,"authority":"a"})", "", 400,
       "duplicate field `amount`"},
      {"/token/transfer", R"({"source":"s","destination":"d","amount":"5","authority":"a"})", "", 400,
       "Request body deserialize error: "},
      {"/token/transfer", R"({"source":"s","destination":"d","amount":01,"authority":"a"})", "", 400,
       "Request body deserialize error: "},
      {"/token/transfer",
       R"({"source":"s","destination":"d","amount":340282366920938463463374607431768211456,"authority":"a"})", "", 400,
       "Request body deserialize error: "},
      {"/token/transfer",
       R"({"source":"s","destination":"d","amount":340282366920938463463374607431768211455,"authority":"a"})", "", 410,
       "transfer"},
      {"/token/burn", transfer, "", 400, "missing field `account`"},
      {"/token/mint", R"(["m","d",5,"a"])", "", 410, "mint"},
      {"/token/mint", R"(["m","d",5])", "", 400, "invalid length 3"},
      {"/token/create", R"(["N","S",6,1000,"auth"])", "", 410, "create"},
      {"/token/create", R"(["N","S"])", "", 400, "invalid length 2"},
      {"/token/create", R"({"name":"n","symbol":"s","decimals":256,"mint_authority":"a"})", "", 400, "u8"},
      {"/token/create", R"({"name":"n","symbol":"s","decimals":null,"mint_authority":"a"})", "", 400, "u8"},
      {"/token/create", R"({"name":"n","symbol":"s","mint_authority":"a","uri":null})", "", 410, "create"},
      {"/token/account/create", R"({"owner":"o"})", "", 400, "missing field `mint`"},
      {"/token/account/create", R"(["m","o"])", "", 410, "account_create"},
      {"/token/account/create", R"({"mint":"m"})", "", 400, "missing field `owner`"},
      {"/token/account/create", R"({"mint":5,"owner":"o"})", "", 400, "Request body deserialize error: "},
      {"/token/build", R"({"payer":"p","params":1})", "", 400, "missing field `op`"},
      {"/token/build", R"(["mint","p",null,null,null,{"mint":"m","destination":"d","amount":"+7"}])", "", 200,
       "\"op\":\"mint\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto reply = server.post(c.path, c.body, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_NE(reply->body.find(c.text), std::string::npos) << reply->body;
  }
  network::testing::HttpClient mints(server.port);
  auto listing = mints.request("GET", "/token/mints?x=1");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->status, 404);
}

}  // namespace
}  // namespace velta::api
