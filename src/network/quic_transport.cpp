#include "network/quic_transport.hpp"

namespace velta::network {

std::shared_ptr<QuicEndpoint> quic_endpoint() {
  static const auto endpoint = std::make_shared<QuicEndpoint>();
  return endpoint;
}

}  // namespace velta::network
