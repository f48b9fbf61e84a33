#pragma once
// Test helpers: a filler that gives every member of a gossip record a non-default value
// (walking the same field lists the codec walks), and byte builders.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "network/gossip_message.hpp"

namespace velta::test_support {

template <class T>
inline constexpr bool gossip_fill_optional = false;
template <class T>
inline constexpr bool gossip_fill_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool gossip_fill_vector = false;
template <class T>
inline constexpr bool gossip_fill_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool gossip_fill_variant = false;
template <class... T>
inline constexpr bool gossip_fill_variant<std::variant<T...>> = true;
template <class T>
inline constexpr bool gossip_fill_byte_array = false;
template <std::size_t N>
inline constexpr bool gossip_fill_byte_array<std::array<std::uint8_t, N>> = true;

// Sets every member to a value other than its default: numbers count up, texts are "s<n>",
// options are present, lists hold one element, enumerations and variants take their last
// alternative, keys are valid curve points and signatures have a last byte below 32.
struct GossipFiller {
  std::uint64_t n = 0;

  template <class... F>
  void operator()(F&&... f) {
    (fill(std::forward<F>(f)), ...);
  }

  template <class T>
  void fill(T&& member) {
    using U = std::remove_cvref_t<T>;
    if constexpr (codec::Adapter<U>) {
      if constexpr (requires { member.a; }) {
        fill(*member.a);
      } else if constexpr (requires { member.key; }) {
        *member.key = crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{7}).public_key;
      } else {
        fill(*member.sig);
        (*member.sig)[63] = 0x1f;
      }
    } else if constexpr (std::is_same_v<U, bool>) {
      member = true;
    } else if constexpr (std::is_same_v<U, u128>) {
      member = (static_cast<u128>(1) << 100) + ++n;
    } else if constexpr (std::is_integral_v<U>) {
      member = static_cast<U>(++n);
    } else if constexpr (std::is_same_v<U, std::string>) {
      member = "s" + std::to_string(++n);
    } else if constexpr (codec::CompactEnum<U>) {
      member = static_cast<U>(compact_variant_count(U{}) - 1);
    } else if constexpr (gossip_fill_optional<U>) {
      member.emplace();
      fill(*member);
    } else if constexpr (gossip_fill_byte_array<U>) {
      for (auto& b : member) b = static_cast<std::uint8_t>(++n);
    } else if constexpr (std::is_same_v<U, Bytes>) {
      member = {1, 2, static_cast<std::uint8_t>(++n)};
    } else if constexpr (gossip_fill_vector<U>) {
      member.emplace_back();
      fill(member.back());
    } else if constexpr (std::is_same_v<U, std::set<std::string>>) {
      member = {"p" + std::to_string(++n), "q" + std::to_string(++n)};
    } else if constexpr (gossip_fill_variant<U>) {
      fill(member.template emplace<std::variant_size_v<U> - 1>());
    } else {
      compact_fields(*this, member);
    }
  }
};

// The payload of kind `index` with every member filled.
inline network::GossipMessageData filled_gossip_payload(std::size_t index) {
  network::GossipMessageData data;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)GossipFiller{}.fill(data.template emplace<I>()) : void()), ...);
  }(std::make_index_sequence<network::kGossipKindCount>{});
  return data;
}

// Little-endian byte builders.
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_text(Bytes& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
inline void put_bytes(Bytes& out, std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b); }

}  // namespace velta::test_support
