#include "crypto/server_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/log.hpp"
#include "util/replace_file.hpp"

namespace velta::crypto {
namespace {

constexpr std::string_view kServerCertLogTarget = "velta_blockchain";
constexpr const char* kServerCertConfigDir = "config";
constexpr const char* kServerCertNotBefore = "19750101000000Z";
constexpr const char* kServerCertNotAfter = "40960101000000Z";
constexpr std::uint32_t kServerKeyFileMode = 0600;
constexpr const char* kCertRotationVariable = "CERT_ROTATION_HOURS";

struct ServerCertFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <class T>
using ServerCertPtr = std::unique_ptr<T, ServerCertFree>;

// The newest OpenSSL error of the thread, with the step that failed.
std::string server_cert_error(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{} failed", step);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return fmt::format("{} failed: {}", step, buffer);
}

Result<std::string> server_cert_bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || data == nullptr) return Err(server_cert_error("reading PEM output"));
  return std::string(data, static_cast<std::size_t>(size));
}

Status server_cert_add_names(X509* cert, std::string_view node_id) {
  ServerCertPtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names) return Err(server_cert_error("allocating subject names"));
  for (const std::string& text : server_certificate_names(node_id)) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (name == nullptr || dns == nullptr ||
        ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(dns);
      return Err(server_cert_error("building a subject name"));
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return Err(server_cert_error("building subject names"));
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Err(server_cert_error("adding subject alternative names"));
  }
  return {};
}

struct ServerCertPem {
  std::string cert;
  std::string key;
};

Result<ServerCertPem> server_cert_generate(std::string_view node_id) {
  ServerCertPtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Err(server_cert_error("Ed25519 key generation"));
  ServerCertPtr<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Err(server_cert_error("creating certificate"));

  // A random positive 127-bit serial number.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Err(server_cert_error("serial number"));
  serial[0] &= 0x7F;
  ServerCertPtr<BIGNUM> serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serial_bn || BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Err(server_cert_error("serial number"));
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kServerCertNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kServerCertNotAfter) != 1) {
    return Err(server_cert_error("validity"));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string common_name(kServerCertificateCommonName);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return Err(server_cert_error("subject"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Err(server_cert_error("public key"));
  if (auto named = server_cert_add_names(cert.get(), node_id); !named) return Err(std::move(named.error()));
  // Ed25519 signs the message itself: no separate digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return Err(server_cert_error("signing certificate"));

  ServerCertPtr<BIO> cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return Err(server_cert_error("certificate PEM"));
  ServerCertPtr<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Err(server_cert_error("private key PEM"));
  }
  auto cert_pem = server_cert_bio_text(cert_bio.get());
  if (!cert_pem) return Err(std::move(cert_pem.error()));
  auto key_pem = server_cert_bio_text(key_bio.get());
  if (!key_pem) return Err(std::move(key_pem.error()));
  return ServerCertPem{std::move(*cert_pem), std::move(*key_pem)};
}

bool server_cert_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::array<std::string, 13> server_certificate_names(std::string_view node_id) {
  std::array<std::string, 13> names{"localhost", "127.0.0.1", "::1", std::string(node_id),
                                    fmt::format("node-{}", node_id)};
  for (std::size_t i = 0; i < kServerCertificateWildcards.size(); ++i) {
    names[5 + i] = std::string(kServerCertificateWildcards[i]);
  }
  return names;
}

Status ensure_config_directory() {
  std::error_code ec;
  if (std::filesystem::exists(kServerCertConfigDir, ec)) return {};
  std::filesystem::create_directories(kServerCertConfigDir, ec);
  if (ec) return Err(fmt::format("Failed to create config directory: {}", ec.message()));
  return {};
}

Status ensure_server_certificate(const std::string& node_id, const std::string& cert_path,
                                 const std::string& key_path) {
  if (auto dir = ensure_config_directory(); !dir) return dir;
  if (server_cert_exists(cert_path) && server_cert_exists(key_path)) {
    VLOG_INFO(kServerCertLogTarget, "Using existing server certificate and key: {} & {}", cert_path, key_path);
    return {};
  }
  VLOG_INFO(kServerCertLogTarget, "Generating new self-signed server certificate for {}...", node_id);
  auto pem = server_cert_generate(node_id);
  if (!pem) return Err(std::move(pem.error()));
  Status written = util::replace_file_contents(cert_path, std::string_view(pem->cert));
  if (written) written = util::replace_file_contents(key_path, std::string_view(pem->key), kServerKeyFileMode);
  OPENSSL_cleanse(pem->key.data(), pem->key.size());
  if (!written) return written;
  VLOG_INFO(kServerCertLogTarget, "✅ New server certificate and key saved to: {} & {}", cert_path, key_path);
  return {};
}

ServerCertificatePaths server_certificate_paths(const std::optional<std::string>& node_id) {
  if (!node_id) return {"config/server_cert.pem", "config/server_key.pem"};
  return {fmt::format("config/validator_{}_cert.pem", *node_id), fmt::format("config/validator_{}_key.pem", *node_id)};
}

ServerCertificatePaths prepare_server_certificate(const std::optional<std::string>& node_id) {
  ServerCertificatePaths paths = server_certificate_paths(node_id);
  if (node_id) (void)ensure_server_certificate(*node_id, paths.cert, paths.key);
  return paths;
}

void log_cert_rotation_policy(const std::optional<std::string>& /*node_id*/) {
  if (util::env_text(kCertRotationVariable)) {
    VLOG_WARN(kServerCertLogTarget,
              "[CERT-ROTATION] CERT_ROTATION_HOURS is ignored: automatic TLS certificate rotation is disabled until "
              "coordinated listener reload and peer pin rollout are implemented");
  } else {
    VLOG_INFO(kServerCertLogTarget,
              "[CERT-ROTATION] Automatic TLS certificate rotation disabled; use a coordinated operator rotation "
              "procedure");
  }
}

}  // namespace velta::crypto
