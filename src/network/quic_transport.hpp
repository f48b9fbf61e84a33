#pragma once
// The QUIC transport's table of active connections (peer node id -> connection handle), and
// a stand-in for the process-wide endpoint until its subsystem lands.

#include <map>
#include <memory>
#include <string>

#include "network/quic_connection.hpp"
#include "runtime/sync.hpp"

namespace velta::network {

using ConnectionTable = std::map<std::string, std::shared_ptr<QuicConnection>>;

struct QuicTransport {
  runtime::RwLock<ConnectionTable> active_connections;
};

struct QuicEndpoint {};
// The process-wide endpoint, created on first use.
std::shared_ptr<QuicEndpoint> quic_endpoint();

}  // namespace velta::network
