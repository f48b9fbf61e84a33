#pragma once
// QUIC test fixture: a self-signed Ed25519 certificate written as PEM into a fresh folder, and
// a runtime whose workers drive the endpoints.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "network/quic/certificate_files.hpp"
#include "network/quic/quic_endpoint.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/temp_dir.hpp"

namespace velta::network::quic::testing {

struct TestCertificate {
  std::string cert_path;
  std::string key_path;
  std::array<std::uint8_t, 32> sha256{};
};

// Writes "<name>_cert.pem" and "<name>_key.pem" (PKCS#8) into `dir`.
inline TestCertificate make_certificate(const test_support::TempDir& dir, const std::string& name) {
  TestCertificate out{dir.sub(name + "_cert.pem"), dir.sub(name + "_key.pem"), {}};
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_sign(cert, key, nullptr);
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert, &der);
  SHA256(der, static_cast<std::size_t>(der_size), out.sha256.data());
  OPENSSL_free(der);
  BIO* cert_file = BIO_new_file(out.cert_path.c_str(), "w");
  PEM_write_bio_X509(cert_file, cert);
  BIO_free(cert_file);
  BIO* key_file = BIO_new_file(out.key_path.c_str(), "w");
  PEM_write_bio_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(key_file);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

inline SocketAddr loopback(std::uint16_t port = 0) { return *SocketAddr::parse("127.0.0.1:" + std::to_string(port)); }

// Every wait of these tests is on a condition; the bound only turns a hang into a failure.
inline constexpr std::chrono::seconds kBound{60};

class QuicFixture : public ::testing::Test {
 protected:
  QuicFixture() : dir_("velta-quic") {
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    runtime_ = std::move(*runtime::Runtime::create(options));
    certificate_ = make_certificate(dir_, "server");
  }

  std::shared_ptr<Endpoint> server(TransportLimits limits = server_transport_limits()) {
    ServerConfig config;
    config.identity = *load_certs_and_key(certificate_.cert_path, certificate_.key_path);
    config.limits = limits;
    auto endpoint = Endpoint::bind_unified(runtime_->executor(), loopback(), std::move(config), client_config());
    EXPECT_TRUE(endpoint) << (endpoint ? "" : endpoint.error());
    return endpoint ? *endpoint : nullptr;
  }

  std::shared_ptr<Endpoint> client() {
    auto endpoint = Endpoint::bind_client(runtime_->executor(), loopback(), client_config());
    EXPECT_TRUE(endpoint) << (endpoint ? "" : endpoint.error());
    return endpoint ? *endpoint : nullptr;
  }

public:
  static ClientConfig client_config(TransportLimits limits = client_transport_limits()) {
    ClientConfig config;
    config.verifier = [](const PeerCertificate&) { return std::optional<std::string>(); };
    config.limits = limits;
    return config;
  }

protected:
  // Runs `task` on the runtime; a task still running after the bound fails the test.
  template <class T>
  T run(runtime::Task<T> task) {
    auto bounded = runtime_->block_on(runtime::with_timeout(std::move(task), kBound));
    if (!bounded) throw std::runtime_error("test task did not finish within its bound");
    if constexpr (!std::is_void_v<T>) return std::move(*bounded);
  }

  test_support::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  TestCertificate certificate_;
};

}  // namespace velta::network::quic::testing
