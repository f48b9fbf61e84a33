#include "crypto/server_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace velta::crypto {
namespace {

std::string cert_test_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct CertTestFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<X509, CertTestFree> cert_test_parse_cert(const std::string& pem) {
  std::unique_ptr<BIO, CertTestFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, CertTestFree>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, CertTestFree> cert_test_parse_key(const std::string& pem) {
  std::unique_ptr<BIO, CertTestFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, CertTestFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<std::string> cert_test_dns_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    EXPECT_EQ(name->type, GEN_DNS);
    if (name->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

unsigned cert_test_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class ServerCertificate : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  test_support::ScopedCwd cwd_{dir_.path()};
};

TEST_F(ServerCertificate, FirstCallWritesASelfSignedEd25519PairWithTheNames) {
  const auto paths = server_certificate_paths(std::string("NodeA1"));
  EXPECT_EQ(paths.cert, "config/validator_NodeA1_cert.pem");
  EXPECT_EQ(paths.key, "config/validator_NodeA1_key.pem");
  test_support::CapturedLog log;
  ASSERT_TRUE(ensure_server_certificate("NodeA1", paths.cert, paths.key));
  EXPECT_TRUE(log.contains("Generating new self-signed server certificate for NodeA1..."));
  EXPECT_TRUE(log.contains("✅ New server certificate and key saved to: config/validator_NodeA1_cert.pem & "
                           "config/validator_NodeA1_key.pem"));

  const std::string key_pem = cert_test_read(paths.key);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // PKCS#8
  EXPECT_EQ(cert_test_mode(paths.key), 0600u);
  auto key = cert_test_parse_key(key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_ED25519);

  auto cert = cert_test_parse_cert(cert_test_read(paths.cert));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // self-signed with that key
  const std::vector<std::string> expected{
      "localhost",  "127.0.0.1",           "::1",           "NodeA1",     "node-NodeA1",
      "*.local",    "*.blockchain",        "*.lan",         "*.internal", "*.cluster",
      "*.svc.cluster.local", "*.docker.internal", "*.service.consul"};
  EXPECT_EQ(cert_test_dns_names(cert.get()), expected);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), kServerCertificateCommonName);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 157766400), 0);  // 1975-01-01
  // Only the two files remain in the folder: the temporaries were renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("config"), {}), 2);
}

TEST_F(ServerCertificate, ASecondCallKeepsBothFilesByteForByte) {
  const auto paths = server_certificate_paths(std::string("NodeB"));
  ASSERT_TRUE(ensure_server_certificate("NodeB", paths.cert, paths.key));
  const std::string cert = cert_test_read(paths.cert);
  const std::string key = cert_test_read(paths.key);
  test_support::CapturedLog log;
  ASSERT_TRUE(ensure_server_certificate("NodeB", paths.cert, paths.key));
  EXPECT_TRUE(log.contains("Using existing server certificate and key: config/validator_NodeB_cert.pem & "
                           "config/validator_NodeB_key.pem"));
  EXPECT_FALSE(log.contains("Generating"));
  EXPECT_EQ(cert_test_read(paths.cert), cert);
  EXPECT_EQ(cert_test_read(paths.key), key);
}

TEST_F(ServerCertificate, EitherFileMissingRegeneratesBoth) {
  for (const bool drop_key : {true, false}) {
    const auto paths = server_certificate_paths(std::string("NodeC"));
    ASSERT_TRUE(ensure_server_certificate("NodeC", paths.cert, paths.key));
    const std::string cert = cert_test_read(paths.cert);
    const std::string key = cert_test_read(paths.key);
    std::filesystem::remove(drop_key ? paths.key : paths.cert);
    ASSERT_TRUE(ensure_server_certificate("NodeC", paths.cert, paths.key));
    EXPECT_NE(cert_test_read(paths.key), key) << drop_key;
    auto old_cert = cert_test_parse_cert(cert);
    auto new_cert = cert_test_parse_cert(cert_test_read(paths.cert));
    ASSERT_TRUE(old_cert && new_cert);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(old_cert.get()), X509_get0_pubkey(new_cert.get())), 1) << drop_key;
    EXPECT_EQ(cert_test_mode(paths.key), 0600u);
  }
}

TEST_F(ServerCertificate, EmptyFilesCountAsExisting) {
  std::filesystem::create_directory("config");
  std::ofstream("config/a_cert.pem").flush();
  std::ofstream("config/a_key.pem").flush();
  ASSERT_TRUE(ensure_server_certificate("a", "config/a_cert.pem", "config/a_key.pem"));
  EXPECT_EQ(std::filesystem::file_size("config/a_cert.pem"), 0u);
  EXPECT_EQ(std::filesystem::file_size("config/a_key.pem"), 0u);
}

TEST_F(ServerCertificate, WithoutANodeIdNothingIsGenerated) {
  const auto paths = prepare_server_certificate(std::nullopt);
  EXPECT_EQ(paths.cert, "config/server_cert.pem");
  EXPECT_EQ(paths.key, "config/server_key.pem");
  EXPECT_FALSE(std::filesystem::exists("config"));

  const auto named = prepare_server_certificate(std::string("NodeD"));
  EXPECT_TRUE(std::filesystem::exists(named.cert));
  EXPECT_TRUE(std::filesystem::exists(named.key));
}

TEST_F(ServerCertificate, AFileInPlaceOfTheConfigFolderIsAnError) {
  std::ofstream("config") << "not a folder";
  EXPECT_FALSE(ensure_server_certificate("NodeE", "config/x_cert.pem", "config/x_key.pem"));
}

TEST(CertRotationPolicy, OneLineWhetherTheVariableIsSetOrNot) {
  struct Case {
    std::optional<std::string> value;
    util::log::Level level;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, util::log::Level::info,
       "[CERT-ROTATION] Automatic TLS certificate rotation disabled; use a coordinated operator rotation procedure"},
      {"24", util::log::Level::warn,
       "[CERT-ROTATION] CERT_ROTATION_HOURS is ignored: automatic TLS certificate rotation is disabled until "
       "coordinated listener reload and peer pin rollout are implemented"},
      {"", util::log::Level::warn, "[CERT-ROTATION] CERT_ROTATION_HOURS is ignored"},
      {"soon", util::log::Level::warn, "[CERT-ROTATION] CERT_ROTATION_HOURS is ignored"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env("CERT_ROTATION_HOURS", c.value);
    test_support::CapturedLog log;
    log_cert_rotation_policy(std::string("node"));
    ASSERT_EQ(log.lines().size(), 1u) << c.value.value_or("unset");
    EXPECT_TRUE(log.has(c.text, c.level)) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace velta::crypto
