#include "network/http_relay_peers.hpp"

#include <algorithm>

#include "util/env.hpp"

namespace velta::network {

std::vector<std::string> http_relay_peer_urls(std::string_view list) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string_view entry = util::trim_white_space(list.substr(start, comma - start));
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    start = comma + 1;
    if (entry.empty()) continue;
    std::string url = entry.starts_with("http://") || entry.starts_with("https://") ? std::string(entry)
                                                                                    : "http://" + std::string(entry);
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace velta::network
