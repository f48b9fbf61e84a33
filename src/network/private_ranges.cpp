#include "network/private_ranges.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace velta::network {
namespace {

constexpr std::array<std::string_view, 7> kPrivateRangeTexts{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                                             "127.0.0.0/8",    "fc00::/7",      "fe80::/10",
                                                             "::1/128"};

struct PrivateRanges {
  std::vector<boost::asio::ip::network_v4> v4;
  std::vector<boost::asio::ip::network_v6> v6;
};

// Parsed once; a text that does not parse is left out.
const PrivateRanges& private_ranges() {
  static const PrivateRanges ranges = [] {
    PrivateRanges out;
    for (std::string_view text : kPrivateRangeTexts) {
      boost::system::error_code ec;
      if (text.find(':') == std::string_view::npos) {
        auto net = boost::asio::ip::make_network_v4(text, ec);
        if (!ec) out.v4.push_back(net);
      } else {
        auto net = boost::asio::ip::make_network_v6(text, ec);
        if (!ec) out.v6.push_back(net);
      }
    }
    return out;
  }();
  return ranges;
}

template <class Bytes>
bool private_prefix_matches(const Bytes& ip, const Bytes& network, unsigned prefix) {
  for (std::size_t i = 0; i < ip.size() && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (network[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

bool routable_check_documentation_net(const boost::asio::ip::address_v4& ip) {
  const auto bytes = ip.to_bytes();
  static constexpr std::array<std::array<std::uint8_t, 3>, 3> kRoutableCheckDocumentationNets{{{192, 0, 2}, {198, 51, 100}, {203, 0, 113}}};
  return std::any_of(kRoutableCheckDocumentationNets.begin(), kRoutableCheckDocumentationNets.end(), [&](const auto& net) {
    return bytes[0] == net[0] && bytes[1] == net[1] && bytes[2] == net[2];
  });
}

}  // namespace

bool in_private_ranges(const boost::asio::ip::address& ip) {
  const auto& ranges = private_ranges();
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    for (const auto& net : ranges.v4) {
      if (private_prefix_matches(bytes, net.network().to_bytes(), net.prefix_length())) return true;
    }
    return false;
  }
  const auto bytes = ip.to_v6().to_bytes();
  for (const auto& net : ranges.v6) {
    if (private_prefix_matches(bytes, net.network().to_bytes(), net.prefix_length())) return true;
  }
  return false;
}

bool is_publicly_routable(const boost::asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    if (v4 == boost::asio::ip::address_v4::broadcast() || routable_check_documentation_net(v4)) return false;
  }
  return !in_private_ranges(ip);
}

bool name_allowed(std::string_view name, const std::set<std::string, std::less<>>& allow_list, bool override_all) {
  if (override_all || allow_list.empty()) return true;
  return allow_list.contains(name);
}

}  // namespace velta::network
