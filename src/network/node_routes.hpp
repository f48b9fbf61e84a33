#pragma once
// The node's route tree: every path with its method, body limit and guard, in groups tried in
// order (the groups without a rate limit first, then /eth, the transaction submission group,
// the group under the configured limiter, and /rpc). Handlers come from the subsystems whose
// data they serve; a route whose handler has not been given is not mounted.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/routes.hpp"
#include "security/api_security.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::network {

struct NodeRouteInputs {
  // Empty: load_security_config() on `security_file` (a refused configuration ends the process).
  std::optional<security::ApiSecurity> security;
  std::string security_file{security::kSecurityConfigFile};
  // Handlers by route key, "GET /blocks/{slot}" ("ANY" for routes of any method).
  std::map<std::string, http::Handler> handlers;
  // WebSocket routes by route key ("GET /ws"), mounted like a handler.
  std::map<std::string, http::UpgradeHandler> upgrades;
  // The enterprise administrator gate; the routes behind it are mounted only with it.
  http::GuardCheck enterprise_admin;
  // Further guards by route key (typed body checks), after the route's own.
  std::map<std::string, http::Guard> extra_guards;
};

// The 62 lines of the route list, each naming one route of the tree.
std::vector<std::string> build_route_list();

// The lines of the route list whose routes are among `mounted` (route keys, "GET /blocks/{slot}"),
// in list order: what /routes answers, so that every line it lists is served.
std::vector<std::string> served_route_list(const std::set<std::string>& mounted);

// The route tree. The limiter purge tasks go into `background`.
http::RouteSet build_http_routes(NodeRouteInputs inputs, runtime::TaskGroup& background);

// Every route key of the tree, in matching order.
std::vector<std::string> node_route_keys();

// Stand-ins for the routes that build_http_routes mounts for `inputs`, in matching order: the
// same methods and paths, without guards and without reading a body, each answered by
// `answer` of its route key ("GET /blocks/{slot}"); a key it gives no handler is left out.
std::vector<http::Route> node_route_stand_ins(const NodeRouteInputs& inputs,
                                              const std::function<http::Handler(const std::string& key)>& answer);

}  // namespace velta::network
