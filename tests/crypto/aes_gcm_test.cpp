#include "crypto/aes_gcm.hpp"

#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using test::as_bytes;
using test::hex;
using test::unhex;

TEST(AesGcm, WycheproofAes256Nonce96Tag128) {
  const auto doc = test::load_vectors("wycheproof/aes_gcm_test.json");
  std::size_t ran = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      ++ran;
      const int id = t["tcId"].get<int>();
      const auto key = test::unhex_array<32>(t["key"].get<std::string>());
      const auto iv = test::unhex_array<12>(t["iv"].get<std::string>());
      const Bytes aad = unhex(t["aad"].get<std::string>());
      const Bytes msg = unhex(t["msg"].get<std::string>());
      Bytes sealed = unhex(t["ct"].get<std::string>());
      const Bytes tag = unhex(t["tag"].get<std::string>());
      sealed.insert(sealed.end(), tag.begin(), tag.end());

      auto opened = aes256gcm_decrypt(key, iv, aad, sealed);
      if (t["result"] == "valid") {
        auto enc = aes256gcm_encrypt(key, iv, aad, msg);
        ASSERT_TRUE(enc.has_value()) << id;
        EXPECT_EQ(hex(*enc), hex(sealed)) << "tcId " << id;
        ASSERT_TRUE(opened.has_value()) << "tcId " << id;
        EXPECT_EQ(hex(opened->view()), hex(msg)) << "tcId " << id;
      } else {
        ASSERT_FALSE(opened.has_value()) << "tcId " << id;
        EXPECT_EQ(opened.error(), kAesGcmDecryptError) << "tcId " << id;
      }
    }
  }
  EXPECT_GT(ran, 20u);
}

TEST(AesGcm, EveryDamageGivesTheSameError) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  const auto aad = as_bytes("header");
  const Bytes plain(64, 0x5a);  // a serialised key pair's size
  const Bytes sealed = *aes256gcm_encrypt(key, nonce, aad, plain);
  ASSERT_EQ(sealed.size(), plain.size() + kAesGcmTagLen);
  ASSERT_EQ(hex(aes256gcm_decrypt(key, nonce, aad, sealed)->view()), hex(plain));

  auto wrong_key = key;
  wrong_key[31] ^= 1;
  Bytes bad_body = sealed, bad_tag = sealed;
  bad_body[3] ^= 1;
  bad_tag.back() ^= 1;
  const std::array<std::uint8_t, 12> other_nonce{1, 2, 4};
  EXPECT_EQ(aes256gcm_decrypt(wrong_key, nonce, aad, sealed).error(), kAesGcmDecryptError);
  EXPECT_EQ(aes256gcm_decrypt(key, other_nonce, aad, sealed).error(), kAesGcmDecryptError);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, as_bytes("Header"), sealed).error(), kAesGcmDecryptError);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, aad, bad_body).error(), kAesGcmDecryptError);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, aad, bad_tag).error(), kAesGcmDecryptError);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, aad, ByteView(sealed).first(15)).error(), kAesGcmDecryptError);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, aad, ByteView{}).error(), kAesGcmDecryptError);

  // Empty plaintext and empty associated data: the tag alone.
  const Bytes tag_only = *aes256gcm_encrypt(key, nonce, ByteView{}, ByteView{});
  EXPECT_EQ(tag_only.size(), kAesGcmTagLen);
  EXPECT_TRUE(aes256gcm_decrypt(key, nonce, ByteView{}, tag_only).has_value());
}

}  // namespace
}  // namespace velta::crypto
