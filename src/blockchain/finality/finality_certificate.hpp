#pragma once
// The finality certificate of a slot, its digest and the process-wide certificate store.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "blockchain/finality/turbo_bls.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

inline constexpr std::string_view kCertificateDigestTag = "VELTA_CERT_V1";
inline constexpr std::size_t kFinalityCertificateStoreLimit = 256;

struct FinalityCertificate {
  std::uint64_t slot = 0;
  Hash32 block_hash{};
  Hash32 parent_hash{};
  std::uint64_t epoch = 0;
  BlsSignatureBytes aggregate_signature{};  // all zero when aggregation gave nothing
  // Bit i mod 8 of byte i / 8 marks registry position i.
  Bytes signer_bitmap;
  std::uint64_t signed_stake = 0;
  std::uint64_t total_stake = 0;
  std::uint32_t signer_count = 0;
  Hash32 certificate_hash{};
  u128 created_at_ns = 0;
  u128 latency_ns = 0;

  bool operator==(const FinalityCertificate&) const = default;
};

// SHA-256 over the tag and every field but signer_count and the two times.
Hash32 finality_certificate_digest(const FinalityCertificate& certificate);

// Certificates by slot, at most 256: storing into a full store first drops the smallest slot.
class FinalityCertificateStore {
 public:
  void store(const FinalityCertificate& certificate);
  std::size_t size() const;
  std::optional<FinalityCertificate> get(std::uint64_t slot) const;
  std::map<std::uint64_t, FinalityCertificate> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, FinalityCertificate> by_slot_;
};

// FINALITY_CERTIFICATES
FinalityCertificateStore& finality_certificates();

void store_finality_certificate(const FinalityCertificate& certificate);

}  // namespace velta::blockchain
