#include "crypto/pem.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crypto/hash.hpp"
#include "testing/temp_dir.hpp"

namespace velta::crypto {
namespace {

TEST(Pem, FingerprintHashesTheFirstBlock) {
  test_support::TempDir dir;
  const std::string two_blocks = dir.sub("two.pem");
  // "hello" and "world" base64-encoded, each in its own block.
  std::ofstream(two_blocks) << "junk\n-----BEGIN CERTIFICATE-----\naGVs\nbG8=\n-----END CERTIFICATE-----\n"
                            << "-----BEGIN PRIVATE KEY-----\nd29ybGQ=\n-----END PRIVATE KEY-----\n";
  const std::string text = "hello";
  EXPECT_EQ(pem_fingerprint(two_blocks),
            sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  std::ofstream(dir.sub("none.pem")) << "no block here";
  EXPECT_EQ(pem_fingerprint(dir.sub("none.pem")), std::nullopt);
  EXPECT_EQ(pem_fingerprint(dir.sub("missing.pem")), std::nullopt);
}

}  // namespace
}  // namespace velta::crypto
