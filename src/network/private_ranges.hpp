#pragma once
// The node's built-in private address ranges: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 127.0.0.0/8, fc00::/7, fe80::/10 and ::1/128.
#include <boost/asio/ip/address.hpp>

namespace velta::network {

// True when `ip` lies in one of the ranges of its own family (an IPv4-mapped IPv6 address
// is IPv6 and matches none of the IPv4 ranges).
bool in_private_ranges(const boost::asio::ip::address& ip);

}  // namespace velta::network
