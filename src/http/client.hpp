#pragma once
// An outgoing HTTP/1.1 client for plain-http URLs. Every request runs under the client's one
// total deadline (resolve, connect, write and read together); connections that end a request
// in keep-alive state are kept idle for reuse, at most a fixed number per host and port.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::http {

// "http://host:port/path": host as written (an IPv6 address without its brackets), port 80
// when none is given, path "/" when none is given.
struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string target;
};
Result<HttpUrl> parse_http_url(std::string_view url);

struct ClientReply {
  std::uint16_t status = 0;
  std::string reason;  // the reason phrase the peer sent
  std::string body;
};

// "500 Internal Server Error": the number and the reason phrase of `status` (the standard
// phrase, or "<unknown status code>" for a number without one).
std::string status_text(std::uint16_t status);

struct ClientOptions {
  runtime::Duration total_timeout{};      // must be positive
  std::size_t max_idle_per_host = 4;
};

class HttpClient {
 public:
  // Empty when the options carry no usable total time-out.
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options);

  // POSTs `body` with `content_type` to `url`. A transport error, or the deadline passing
  // ("request timed out after {} ms"), is the error text; any status is a reply.
  runtime::Task<Result<ClientReply>> post(std::string url, std::string content_type,
                                          std::shared_ptr<const std::string> body);

  runtime::Duration total_timeout() const { return options_.total_timeout; }
  // Idle connections kept for `host_port` ("host:port").
  std::size_t idle_connections(const std::string& host_port) const;

  struct Pool;
  HttpClient(ClientOptions options, std::shared_ptr<Pool> pool) : options_(options), pool_(std::move(pool)) {}

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace velta::http
