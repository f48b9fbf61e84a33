#pragma once
// Conversions between the plain socket address and Asio's address and endpoint types, for
// the .cpp files that talk to Asio.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "network/socket_addr.hpp"

namespace velta::network {

boost::asio::ip::address to_asio_address(const IpAddr& ip);
IpAddr ip_addr_from(const boost::asio::ip::address& address);

template <class Protocol>
boost::asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddr& addr) {
  return boost::asio::ip::basic_endpoint<Protocol>(to_asio_address(addr.ip), addr.port);
}

template <class Protocol>
SocketAddr socket_addr_from(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
  return SocketAddr{ip_addr_from(endpoint.address()), endpoint.port()};
}

}  // namespace velta::network
