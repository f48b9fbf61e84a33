#pragma once
// The cluster identifier: a fixed 32-byte ASCII value that every node of one network shares;
// peers' messages must carry the same value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velta::node {

inline constexpr std::string_view kClusterIdText = "VELTA-CHAIN-CLUSTER-ID-V1-000001";
static_assert(kClusterIdText.size() == 32);

inline constexpr std::array<std::uint8_t, 32> kClusterId = [] {
  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(kClusterIdText[i]);
  return id;
}();

}  // namespace velta::node
