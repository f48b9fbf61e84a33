#pragma once
// The node's built-in private address ranges: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 127.0.0.0/8, fc00::/7, fe80::/10 and ::1/128; and the optional name allow-list test.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace velta::network {

// True when `ip` lies in one of the ranges of its own family (an IPv4-mapped IPv6 address
// is IPv6 and matches none of the IPv4 ranges).
bool in_private_ranges(const boost::asio::ip::address& ip);

// True when `ip` may be advertised as a public address: false for the unspecified addresses,
// 255.255.255.255, multicast (224.0.0.0/4, ff00::/8), the IPv4 documentation ranges
// 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24, and the private ranges; true otherwise
// (169.254.0.0/16 and 100.64.0.0/10 included).
bool is_publicly_routable(const boost::asio::ip::address& ip);

// True with `override_all` or an empty allow-list; otherwise whether the list holds `name`
// byte for byte.
bool name_allowed(std::string_view name, const std::set<std::string, std::less<>>& allow_list, bool override_all);

}  // namespace velta::network
