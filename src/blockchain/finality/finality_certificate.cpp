#include "blockchain/finality/finality_certificate.hpp"

#include "blockchain/finality/turbo_log.hpp"
#include "crypto/hash.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

namespace {
void cert_put_le64(crypto::Sha256Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteView(b, 8));
}
}  // namespace

Hash32 finality_certificate_digest(const FinalityCertificate& c) {
  crypto::Sha256Hasher h;
  h.update(ByteView(reinterpret_cast<const std::uint8_t*>(kCertificateDigestTag.data()), kCertificateDigestTag.size()));
  cert_put_le64(h, c.slot);
  h.update(c.block_hash).update(c.parent_hash);
  cert_put_le64(h, c.epoch);
  h.update(c.aggregate_signature).update(c.signer_bitmap);
  cert_put_le64(h, c.signed_stake);
  cert_put_le64(h, c.total_stake);
  return h.finalize();
}

void FinalityCertificateStore::store(const FinalityCertificate& certificate) {
  std::lock_guard lock(mutex_);
  if (by_slot_.size() >= kFinalityCertificateStoreLimit) by_slot_.erase(by_slot_.begin());
  VLOG_INFO(kTurboLogTarget, "[TURBO CERT STORE] Saved FinalityCertificate slot={} signers={} stake={}",
            certificate.slot, certificate.signer_count, certificate.total_stake);
  by_slot_[certificate.slot] = certificate;
}

std::size_t FinalityCertificateStore::size() const {
  std::lock_guard lock(mutex_);
  return by_slot_.size();
}

std::optional<FinalityCertificate> FinalityCertificateStore::get(std::uint64_t slot) const {
  std::lock_guard lock(mutex_);
  auto it = by_slot_.find(slot);
  if (it == by_slot_.end()) return std::nullopt;
  return it->second;
}

std::map<std::uint64_t, FinalityCertificate> FinalityCertificateStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return by_slot_;
}

FinalityCertificateStore& finality_certificates() {
  static FinalityCertificateStore store;
  return store;
}

void store_finality_certificate(const FinalityCertificate& certificate) { finality_certificates().store(certificate); }

}  // namespace velta::blockchain
