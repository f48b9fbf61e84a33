#pragma once
// Member adapters for Ed25519 keys and signatures held as raw arrays.
//   ed25519_key(k):       a counted byte string whose count must be 32 and whose bytes
//                         must be a valid compressed curve point.
//   ed25519_signature(s): 64 raw bytes whose last byte must be below 32.
#include <array>
#include <cstring>
#include <string>

#include "codec/compact.hpp"
#include "codec/ed25519_point.hpp"

namespace velta::codec {

inline constexpr const char* kEd25519PointError = "Cannot decompress Edwards point";
inline constexpr const char* kEd25519SignatureError = "signature error";

inline std::string ed25519_key_length_error(std::uint64_t got) {
  return "Ed25519 public key must be 32 bytes, got " + std::to_string(got);
}

template <class K>
struct Ed25519KeyField : FieldAdapter {
  K* key;
  void size(SizeCounter& c) const { c.add(8 + 32); }
  void write(Writer& w) const {
    w.put_le(std::uint64_t{32});
    w.put(key->data(), 32);
  }
  void read(Reader& r) const {
    std::uint64_t n = 0;
    if (!r.take_length(n)) return;
    const std::uint8_t* q = r.take(static_cast<std::size_t>(n));
    if (n != 32) return r.fail(CompactError::custom(ed25519_key_length_error(n)));
    std::array<std::uint8_t, 32> bytes{};
    std::memcpy(bytes.data(), q, 32);
    if (!ed25519_point_is_valid(bytes)) return r.fail(CompactError::custom(kEd25519PointError));
    *key = bytes;
  }
};
template <class K>
  requires(std::tuple_size_v<std::remove_const_t<K>> == 32)
Ed25519KeyField<K> ed25519_key(K& key) {
  return {{}, &key};
}

template <class S>
struct Ed25519SignatureField : FieldAdapter {
  S* sig;
  void size(SizeCounter& c) const { c.add(64); }
  void write(Writer& w) const { w.put(sig->data(), 64); }
  void read(Reader& r) const {
    const std::uint8_t* q = r.take(64);
    if (q == nullptr) return;
    if (q[63] >= 32) return r.fail(CompactError::custom(kEd25519SignatureError));
    std::memcpy(sig->data(), q, 64);
  }
};
template <class S>
  requires(std::tuple_size_v<std::remove_const_t<S>> == 64)
Ed25519SignatureField<S> ed25519_signature(S& sig) {
  return {{}, &sig};
}

}  // namespace velta::codec
