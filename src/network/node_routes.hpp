#pragma once
// The node's route tree: every path with its method, body limit and guard, in groups tried in
// order (the groups without a rate limit first, then /eth, the transaction submission group,
// the group under the configured limiter, and /rpc). Handlers come from the subsystems whose
// data they serve; a route whose handler has not been given is not mounted.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/routes.hpp"
#include "security/api_security.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::network {

struct NodeRouteInputs {
  // Empty: load_security_config() (a refused configuration ends the process).
  std::optional<security::ApiSecurity> security;
  // Handlers by route key, "GET /blocks/{slot}" ("ANY" for routes of any method).
  std::map<std::string, http::Handler> handlers;
  // The enterprise administrator gate; the routes behind it are mounted only with it.
  http::GuardCheck enterprise_admin;
};

// The 62 lines answered by /routes.
std::vector<std::string> build_route_list();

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
