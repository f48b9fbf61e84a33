#include "crypto/blake3.hpp"

#include <algorithm>

#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using test::hex;

// The published vectors: input byte i is i mod 251; every output is extended.
class Blake3Vectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { doc_ = new nlohmann::json(test::load_vectors("blake3.json")); }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }

  static Bytes input(std::size_t len) {
    Bytes in(len);
    for (std::size_t i = 0; i < len; ++i) in[i] = std::uint8_t(i % 251);
    return in;
  }
  static Blake3Key key() {
    const std::string k = (*doc_)["key"].get<std::string>();
    Blake3Key out{};
    std::copy(k.begin(), k.end(), out.begin());
    return out;
  }
  static std::string context() { return (*doc_)["context_string"].get<std::string>(); }

  static std::string xof(const Blake3Hasher& h, std::size_t len) {
    Bytes out(len);
    h.finalize_xof(out);
    return hex(out);
  }

  static nlohmann::json* doc_;
};
nlohmann::json* Blake3Vectors::doc_ = nullptr;

TEST_F(Blake3Vectors, AllModesOneShotAndExtended) {
  ASSERT_EQ((*doc_)["key"].get<std::string>().size(), kBlake3KeyLen);
  const auto& cases = (*doc_)["cases"];
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::size_t len = c["input_len"].get<std::size_t>();
    SCOPED_TRACE("input_len " + std::to_string(len));
    const Bytes in = input(len);
    const std::string hash = c["hash"], keyed = c["keyed_hash"], derive = c["derive_key"];

    EXPECT_EQ(hex(blake3(in)), hash.substr(0, 64));
    EXPECT_EQ(hex(blake3_keyed(key(), in)), keyed.substr(0, 64));
    EXPECT_EQ(hex(blake3_derive_key(context(), in)), derive.substr(0, 64));

    Bytes ext(hash.size() / 2);
    blake3_xof(in, ext);
    EXPECT_EQ(hex(ext), hash);
    EXPECT_EQ(xof(Blake3Hasher().update(in), keyed.size() / 2), hash);
    EXPECT_EQ(xof(Blake3Hasher::keyed(key()).update(in), keyed.size() / 2), keyed);
    EXPECT_EQ(xof(Blake3Hasher::derive_key(context()).update(in), derive.size() / 2), derive);
  }
}

TEST_F(Blake3Vectors, IncrementalSplitsMatch) {
  // Split points around block (64) and chunk (1024) boundaries.
  for (const auto& c : (*doc_)["cases"]) {
    const std::size_t len = c["input_len"].get<std::size_t>();
    const Bytes in = input(len);
    const std::string expected = c["keyed_hash"].get<std::string>().substr(0, 64);
    for (std::size_t step : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u}) {
      if (step == 1 && len > 8192) continue;
      Blake3Hasher h = Blake3Hasher::keyed(key());
      for (std::size_t pos = 0; pos < len; pos += step) {
        h.update(ByteView(in).subspan(pos, std::min(step, len - pos)));
      }
      EXPECT_EQ(hex(h.finalize()), expected) << "len " << len << " step " << step;
    }
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetStartsOver) {
  Bytes data(3000, 0xab);
  Blake3Hasher h;
  h.update(ByteView(data).first(1500));
  const Hash32 mid = h.finalize();
  EXPECT_EQ(mid, blake3(ByteView(data).first(1500)));
  h.update(ByteView(data).subspan(1500));
  EXPECT_EQ(h.finalize(), blake3(data));
  h.reset();
  EXPECT_EQ(h.finalize(), blake3(ByteView{}));
  Blake3Key key{};
  key[0] = 1;
  Blake3Hasher k = Blake3Hasher::keyed(key);
  k.update(data);
  k.reset();
  EXPECT_EQ(k.update(data).finalize(), blake3_keyed(key, data));
}

}  // namespace
}  // namespace velta::crypto
