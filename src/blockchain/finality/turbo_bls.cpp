#include "blockchain/finality/turbo_bls.hpp"

#include <string>

#include "blockchain/finality/turbo_log.hpp"
#include "crypto/hash.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

namespace {

BlsKeypair turbo_derive_keypair(std::span<const std::uint8_t, 32> seed) {
  BlsKeypair kp;
  crypto::Sha256Hasher h;
  h.update(ByteView(reinterpret_cast<const std::uint8_t*>(kBlsKeygenTag.data()), kBlsKeygenTag.size()));
  h.update(ByteView(seed.data(), seed.size()));
  Hash32 ikm = h.finalize();
  std::copy(ikm.begin(), ikm.end(), kp.ikm.data());
  crypto::secure_wipe(ikm.data(), ikm.size());
  auto secret = crypto::bls::keygen(kp.ikm.view());
  if (!secret) util::fatal_error("BLS Keygen", "key_gen from IKM failed: " + secret.error(), 1);
  kp.secret = *secret;
  const crypto::bls::PublicKey pk = crypto::bls::sk_to_pk(kp.secret);
  kp.public_key = BlsPublicKey{pk, pk.bytes()};
  return kp;
}

}  // namespace

std::optional<BlsPublicKey> BlsPublicKey::decode(ByteView bytes) {
  auto pk = crypto::bls::PublicKey::from_bytes(bytes);
  if (!pk) return std::nullopt;
  return BlsPublicKey{*pk, pk->bytes()};
}

BlsKeypair derive_bls_key(std::span<const std::uint8_t, 32> seed) {
  VLOG_WARN(kTurboLogTarget,
            "⚠️ BLS key derived from Ed25519 seed (coupled lifecycle). Use independent BLS keys for production "
            "validators.");
  return turbo_derive_keypair(seed);
}

BlsPublicKey derive_bls_public_key(std::span<const std::uint8_t, 32> input) {
  BlsKeypair kp = turbo_derive_keypair(input);
  kp.secret.wipe();
  kp.ikm.wipe();
  return kp.public_key;
}

BlsSignatureBytes bls_sign(const crypto::bls::SecretKey& secret, ByteView message) {
  return crypto::bls::sign(secret, message, kTurboBlsDst);
}

bool bls_verify(ByteView signature, ByteView message, const BlsPublicKey& key) {
  if (key.point) return crypto::bls::verify(*key.point, message, signature, kTurboBlsDst);
  auto decoded = crypto::bls::PublicKey::from_bytes(key.bytes);
  return decoded && crypto::bls::verify(*decoded, message, signature, kTurboBlsDst);
}

std::optional<BlsSignatureBytes> bls_aggregate_signatures(std::span<const BlsSignatureBytes> signatures) {
  if (signatures.empty()) return std::nullopt;
  if (signatures.size() == 1) return signatures.front();
  auto sum = crypto::bls::aggregate(signatures);
  if (sum) return *sum;
  if (sum.error().kind == "DecodeFailed") {
    VLOG_WARN(kTurboLogTarget, "BLS aggregate: {} of {} signatures failed to parse", sum.error().failed,
              sum.error().total);
  } else {
    VLOG_WARN(kTurboLogTarget, "BLS aggregate failed: {}", sum.error().kind);
  }
  return std::nullopt;
}

}  // namespace velta::blockchain
