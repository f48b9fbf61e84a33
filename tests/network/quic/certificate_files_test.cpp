#include "network/quic/certificate_files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "util/base64.hpp"

namespace velta::network::quic {
namespace {

std::string block(const std::string& label, const Bytes& der) {
  return "-----BEGIN " + label + "-----\n" + util::base64_encode(der) + "\n-----END " + label + "-----\n";
}

TEST(CertificateFiles, ChainAndKeyFollowTheBlockRules) {
  const Bytes leaf{1, 2, 3}, intermediate{4, 5}, rsa{6}, first_key{7, 7}, second_key{8};
  struct Case {
    const char* name;
    std::string cert_file;
    std::string key_file;
    std::vector<Bytes> chain;  // empty: the load fails with `error`
    Bytes key;
    std::string error;
  };
  const std::vector<Case> cases{
      {"leaf then intermediate, in file order", "junk before\n" + block("CERTIFICATE", leaf) + block("CERTIFICATE", intermediate),
       block("PRIVATE KEY", first_key), {leaf, intermediate}, first_key, ""},
      {"PKCS#8 after a PKCS#1 block", block("CERTIFICATE", leaf),
       block("RSA PRIVATE KEY", rsa) + block("PRIVATE KEY", first_key), {leaf}, first_key, ""},
      {"the first of two PKCS#8 keys", block("CERTIFICATE", leaf) + block("X509 CRL", rsa),
       block("PRIVATE KEY", first_key) + block("PRIVATE KEY", second_key), {leaf}, first_key, ""},
      {"only a PKCS#1 key", block("CERTIFICATE", leaf), block("RSA PRIVATE KEY", rsa), {}, {}, "No private key found"},
      {"only a SEC 1 key", block("CERTIFICATE", leaf), block("EC PRIVATE KEY", rsa), {}, {}, "No private key found"},
      {"a block without its end", "-----BEGIN CERTIFICATE-----\nAQID\n", block("PRIVATE KEY", first_key), {}, {},
       "malformed PEM: \"-----BEGIN CERTIFICATE-----\" has no end line"},
      {"mismatched end label", block("CERTIFICATE", leaf), "-----BEGIN PRIVATE KEY-----\nBwc=\n-----END CERTIFICATE-----\n",
       {}, {}, "malformed PEM: \"-----BEGIN PRIVATE KEY-----\" ends with \"-----END CERTIFICATE-----\""},
      {"invalid base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n", block("PRIVATE KEY", first_key),
       {}, {}, "malformed PEM: invalid base64 in the CERTIFICATE block"},
  };
  test_support::TempDir dir("velta-pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir.sub("cert.pem"), std::ios::trunc) << c.cert_file;
    std::ofstream(dir.sub("key.pem"), std::ios::trunc) << c.key_file;
    auto loaded = load_certs_and_key(dir.sub("cert.pem"), dir.sub("key.pem"));
    if (c.chain.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.error);
    } else {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->chain, c.chain);
      EXPECT_EQ(loaded->key, c.key);
    }
  }
}

TEST(CertificateFiles, AMissingFileFailsWithItsPath) {
  test_support::TempDir dir("velta-pem");
  std::ofstream(dir.sub("key.pem")) << "";
  auto loaded = load_certs_and_key(dir.sub("absent.pem"), dir.sub("key.pem"));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("absent.pem"), std::string::npos);
  EXPECT_NE(loaded.error().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace velta::network::quic
