#pragma once
// The QUIC transport's table of active connections (peer node id -> connection handle).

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

}  // namespace velta::network
