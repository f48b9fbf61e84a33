#pragma once
// The operator's list of HTTP transaction relay peers (VELTA_HTTP_TX_RELAY_PEERS) as base URLs.
#include <string>
#include <string_view>
#include <vector>

namespace velta::network {

// Splits at ",", trims each entry and its trailing "/", skips empty entries, prefixes
// "http://" unless the entry names http:// or https://, and drops repeats; list order kept.
std::vector<std::string> http_relay_peer_urls(std::string_view list);

}  // namespace velta::network
