// Every instruction-set path of BLAKE3, forced one at a time, against the
// published vectors and against the plain one-chunk-at-a-time path.
#include "crypto/blake3_simd.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using blake3_detail::Blake3Isa;
using test::hex;

std::string blake3_isa_name(Blake3Isa isa) {
  switch (isa) {
    case Blake3Isa::kPortable:
      return "portable";
    case Blake3Isa::kSse41:
      return "sse41";
    case Blake3Isa::kAvx2:
      return "avx2";
    case Blake3Isa::kAvx512:
      return "avx512";
  }
  return "?";
}

Bytes blake3_simd_input(std::size_t len) {
  Bytes in(len);
  for (std::size_t i = 0; i < len; ++i) in[i] = std::uint8_t(i % 251);
  return in;
}

// Runs each case under one forced path and restores the detected one
// afterwards.
class Blake3Paths : public ::testing::TestWithParam<Blake3Isa> {
 protected:
  void SetUp() override {
    if (blake3_detail::blake3_limit_isa(GetParam()) != GetParam()) {
      blake3_detail::blake3_limit_isa(Blake3Isa::kAvx512);
      GTEST_SKIP() << "this processor lacks " << blake3_isa_name(GetParam());
    }
  }
  void TearDown() override { blake3_detail::blake3_limit_isa(Blake3Isa::kAvx512); }
};

TEST_P(Blake3Paths, PublishedVectorsInEveryMode) {
  const nlohmann::json doc = test::load_vectors("blake3.json");
  const std::string k = doc["key"].get<std::string>();
  Blake3Key key{};
  std::copy(k.begin(), k.end(), key.begin());
  const std::string context = doc["context_string"];
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"].get<std::size_t>();
    SCOPED_TRACE("input_len " + std::to_string(len));
    const Bytes in = blake3_simd_input(len);
    const std::string hash = c["hash"], keyed = c["keyed_hash"], derive = c["derive_key"];
    EXPECT_EQ(hex(blake3(in)), hash.substr(0, 64));
    EXPECT_EQ(hex(blake3_keyed(key, in)), keyed.substr(0, 64));
    EXPECT_EQ(hex(blake3_derive_key(context, in)), derive.substr(0, 64));
    Bytes ext(hash.size() / 2);
    blake3_xof(in, ext);
    EXPECT_EQ(hex(ext), hash);
    // Pieces that end inside and at chunk boundaries.
    Blake3Hasher h = Blake3Hasher::keyed(key);
    for (std::size_t pos = 0; pos < len; pos += 5000)
      h.update(ByteView(in).subspan(pos, std::min<std::size_t>(5000, len - pos)));
    EXPECT_EQ(hex(h.finalize()), keyed.substr(0, 64));
  }
}

// Inputs large enough for the worker threads, in all modes, against the same
// input fed one chunk per call, which never takes the many-chunk path, and in
// odd pieces.
TEST_P(Blake3Paths, LargeInputsMatchChunkAtATime) {
  Blake3Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0xa0 + i);
  for (std::size_t len : {std::size_t(600) << 10, (std::size_t(5) << 20) + 777}) {
    SCOPED_TRACE("len " + std::to_string(len));
    const Bytes in = blake3_simd_input(len);
    auto in_pieces = [&](Blake3Hasher h, std::size_t step) {
      for (std::size_t pos = 0; pos < len; pos += step)
        h.update(ByteView(in).subspan(pos, std::min<std::size_t>(step, len - pos)));
      return h;
    };
    auto by_chunk = [&](Blake3Hasher h) { return in_pieces(h, 1024); };
    EXPECT_EQ(blake3(in), by_chunk(Blake3Hasher()).finalize());
    EXPECT_EQ(blake3_keyed(key, in), by_chunk(Blake3Hasher::keyed(key)).finalize());
    EXPECT_EQ(blake3_derive_key("velta simd test", in),
              by_chunk(Blake3Hasher::derive_key("velta simd test")).finalize());
    Bytes whole(100), pieces(100);
    blake3_xof(in, whole);
    by_chunk(Blake3Hasher()).finalize_xof(pieces);
    EXPECT_EQ(whole, pieces);
    // Pieces that leave the chunk count unaligned before each large run.
    EXPECT_EQ(blake3(in), in_pieces(Blake3Hasher(), 41 * 1024 + 7).finalize());
  }
}

// The kernels straight: chunk and parent jobs over counts that use every width
// and a padded rest, with chunk counters that cross into the high word.
TEST_P(Blake3Paths, ManyInputsMatchPortable) {
  const Bytes data = blake3_simd_input(37 * 1024);
  std::vector<const std::uint8_t*> inputs;
  for (std::size_t i = 0; i < 37; ++i) inputs.push_back(data.data() + i * 1024);
  const std::uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 0xffffffff};
  const blake3_detail::ManyJob jobs[] = {
      {key, (std::uint64_t(1) << 32) - 5, true, 0, 1, 2, 16},  // chunks
      {key, 0, false, 4 | 16, 0, 0, 1},                        // keyed parents
      {key, 7, true, 0, 1, 2, 3},                              // partial chains
  };
  for (const auto& job : jobs) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 15u, 16u, 17u, 31u, 37u}) {
      SCOPED_TRACE("n " + std::to_string(n) + " blocks " + std::to_string(job.blocks));
      Bytes got(32 * n), want(32 * n);
      blake3_detail::hash_many(inputs.data(), n, job, got.data());
      blake3_detail::blake3_limit_isa(Blake3Isa::kPortable);
      blake3_detail::hash_many(inputs.data(), n, job, want.data());
      blake3_detail::blake3_limit_isa(GetParam());
      EXPECT_EQ(hex(got), hex(want));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, Blake3Paths,
                         ::testing::Values(Blake3Isa::kPortable, Blake3Isa::kSse41, Blake3Isa::kAvx2,
                                           Blake3Isa::kAvx512),
                         [](const auto& info) { return blake3_isa_name(info.param); });

}  // namespace
}  // namespace velta::crypto
