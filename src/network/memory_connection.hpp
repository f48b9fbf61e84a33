#pragma once
// Two connected in-memory connections: what one side opens the other accepts. Bytes arrive at
// once and finish() completes as soon as the end is queued. Closing either side (or releasing
// its last handle) ends both: the closer sees LocallyClosed, the other side ApplicationClosed
// with the code and reason. Used where a real transport is not the point of a test.

#include <memory>

#include "network/quic_connection.hpp"

namespace velta::network {

struct MemoryConnectionPair {
  std::shared_ptr<QuicConnection> first;   // its remote address is `second_address`
  std::shared_ptr<QuicConnection> second;  // its remote address is `first_address`
};

MemoryConnectionPair make_memory_connection_pair(const SocketAddr& first_address, const SocketAddr& second_address);

// One open connection to `remote` whose other end it keeps alive and nobody uses: a handle for
// code that only stores, compares or closes connections.
std::shared_ptr<QuicConnection> make_memory_connection(const SocketAddr& remote = {});

}  // namespace velta::network
