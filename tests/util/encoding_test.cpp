#include <gtest/gtest.h>

#include "util/base58.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace velta::util {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, RoundTripAndCase) {
  Bytes data{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(data), "0001abff");
  EXPECT_EQ(*hex_decode("0001ABff"), data);
  EXPECT_EQ(hex_encode(Bytes{}), "");
}

TEST(Hex, RejectsBadInput) {
  for (std::string_view bad : {"0", "0g", "zz", "0x00", " 00"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
  std::array<std::uint8_t, 2> out{};
  EXPECT_FALSE(hex_decode_into("00", out).has_value());
  EXPECT_TRUE(hex_decode_into("0102", out).has_value());
  EXPECT_EQ(out[1], 2);
}

TEST(Base58, KnownVectors) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"572e4794", "3EFU7m"},
      {"10c8511e", "Rt5zm"},
  };
  for (const auto& c : cases) {
    Bytes data = *hex_decode(c.hex);
    EXPECT_EQ(base58_encode(data), c.text) << c.hex;
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, data) << c.text;
  }
}

TEST(Base58, RejectsBadAlphabetAndOverlongText) {
  for (std::string_view bad : {"0", "O", "I", "l", "abc+", "ab c"}) {
    EXPECT_FALSE(base58_decode(bad).has_value()) << bad;
  }
  std::string huge(100000, '2');
  auto r = base58_decode(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("too long"), std::string::npos);
}

TEST(Base58, RoundTripsVariedLengths) {
  // Lengths across limb boundaries, leading zero bytes, all-0xFF and all-zero inputs.
  std::uint32_t state = 777;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (std::size_t len = 0; len <= 160; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(next() >> 16);
    if (len % 5 == 0 && len > 3) data[0] = data[1] = data[2] = 0;
    for (const Bytes& d : {data, Bytes(len, 0xFF), Bytes(len, 0)}) {
      const std::string text = base58_encode(d);
      auto back = base58_decode(text, text.size());
      ASSERT_TRUE(back.has_value()) << len;
      EXPECT_EQ(*back, d) << len;
    }
  }
}

TEST(Base58, FixedSizeDecode) {
  std::array<std::uint8_t, 32> key{};
  key[31] = 7;
  std::string text = base58_encode(key);
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(base58_decode_into(text, out).has_value());
  EXPECT_EQ(out, key);
  std::array<std::uint8_t, 31> short_out{};
  EXPECT_FALSE(base58_decode_into(text, short_out).has_value());
}

TEST(Base58, DecodedSizeWithoutDecoding) {
  // Agrees with the decoder on varied lengths, leading zero bytes and leading digits.
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (std::size_t len = 0; len <= 300; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(next() >> 16);
    if (len % 7 == 0 && len > 2) data[0] = data[1] = 0;
    for (const Bytes& d : {data, Bytes(len, 0xFF)}) {
      std::string text = base58_encode(d);
      auto size = base58_decoded_size(text);
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(*size, d.size()) << len;
    }
  }
  // Powers of 256 and their neighbours.
  for (std::size_t len : {11u, 64u, 255u, 256u, 700u}) {
    Bytes power(len, 0);
    power[0] = 1;
    Bytes below(len - 1, 0xFF);
    Bytes above = power;
    above.back() = 1;
    for (const Bytes& d : {power, below, above}) EXPECT_EQ(*base58_decoded_size(base58_encode(d)), d.size()) << len;
  }
  // Beyond what the decoder takes.
  EXPECT_EQ(*base58_decoded_size(base58_encode(Bytes(3000, 0xAB))), 3000u);
  EXPECT_EQ(*base58_decoded_size(std::string(5000, '1')), 5000u);
  EXPECT_EQ(base58_decoded_size("2220").error(), "invalid base58 character at index 3");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), text);
    EXPECT_EQ(*base64_decode(text), bytes_of(plain));
  }
}

TEST(Base64, RejectsBadInput) {
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velta::util
