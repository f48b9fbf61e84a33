#include "codec/compact.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "util/hex.hpp"

namespace velta::codec {

enum class Color : std::uint32_t { Red, Green, Blue };
constexpr std::uint32_t compact_variant_count(Color) { return 3; }

enum class Twelve : std::uint32_t { V0, V1, V2, V3, V4, V5, V6, V7, V8, V9, V10, V11 };
constexpr std::uint32_t compact_variant_count(Twelve) { return 12; }

struct Inner {
  std::string name;
  std::optional<std::uint64_t> when;
  bool operator==(const Inner&) const = default;
};
template <class V, RecordOf<Inner> T>
void compact_fields(V& v, T& r) {
  v(r.name, r.when);
}

struct Unit {
  bool operator==(const Unit&) const = default;
};
template <class V, RecordOf<Unit> T>
void compact_fields(V&, T&) {}

struct Sample {
  std::int32_t small = 0;
  u128 big = 0;
  double ratio = 0;
  Color color = Color::Red;
  std::vector<Inner> inners;
  std::map<std::string, std::vector<std::uint8_t>> blobs;
  std::set<std::uint64_t> slots;
  std::variant<Unit, std::string, std::tuple<std::uint16_t, bool>> choice;
  std::pair<std::array<std::uint8_t, 4>, std::int8_t> pair;
  SocketAddress addr;
  bool operator==(const Sample&) const = default;
};
template <class V, RecordOf<Sample> T>
void compact_fields(V& v, T& r) {
  v(r.small, r.big, r.ratio, r.color, r.inners, r.blobs, r.slots, r.choice, r.pair, r.addr);
}

namespace {

std::string hex(const Bytes& b) { return util::hex_encode(b); }
Bytes unhex(std::string_view h) { return *util::hex_decode(h); }

template <class T>
std::string encoded_hex(const T& v, CompactOptions o = CompactOptions::Plain) {
  auto e = compact_encode(v, o);
  EXPECT_TRUE(e.has_value()) << e.error().message;
  return e ? hex(*e) : "";
}

template <class T>
std::string decode_error(std::string_view h) {
  auto d = compact_decode<T>(unhex(h));
  EXPECT_FALSE(d.has_value()) << h;
  return d ? "" : d.error().message;
}

TEST(CompactGolden, ScalarsTextsOptionsLists) {
  EXPECT_EQ(encoded_hex(std::int32_t{1}), "01000000");
  EXPECT_EQ(encoded_hex(std::int32_t{-1}), "ffffffff");
  EXPECT_EQ(encoded_hex(std::uint64_t{1}), "0100000000000000");
  EXPECT_EQ(encoded_hex(std::uint16_t{0x0102}), "0201");
  EXPECT_EQ(encoded_hex(static_cast<u128>(1) << 64), "00000000000000000100000000000000");
  EXPECT_EQ(encoded_hex(std::string{}), "0000000000000000");
  EXPECT_EQ(encoded_hex(std::string{"hi"}), "02000000000000006869");
  EXPECT_EQ(encoded_hex(std::optional<std::string>{}), "00");
  EXPECT_EQ(encoded_hex(std::optional<std::string>{""}), "010000000000000000");
  EXPECT_EQ(encoded_hex(std::vector<std::uint64_t>{}), "0000000000000000");
  EXPECT_EQ(encoded_hex(std::vector<std::uint8_t>{7}), "010000000000000007");
  EXPECT_EQ(encoded_hex(true), "01");
  EXPECT_EQ(encoded_hex(Color::Blue), "02000000");
  EXPECT_EQ(encoded_hex(1.0), "000000000000f03f");
  EXPECT_EQ(encoded_hex(std::array<std::uint8_t, 3>{1, 2, 3}), "010203");
  EXPECT_EQ(encoded_hex(SocketAddress{std::array<std::uint8_t, 4>{127, 0, 0, 1}, 8001}), "000000007f000001411f");
  SocketAddress v6{std::array<std::uint8_t, 16>{}, 1};
  EXPECT_EQ(encoded_hex(v6), "01000000" + std::string(32, '0') + "0100");
}

TEST(CompactGolden, RecordRoundTripAndSize) {
  Sample s;
  s.small = -7;
  s.big = (static_cast<u128>(0xdeadbeef) << 70) | 5;
  s.ratio = 0.25;
  s.color = Color::Green;
  s.inners = {{"a", std::nullopt}, {"\xc3\xa9t\xc3\xa9", 9}};
  s.blobs = {{"z", {1, 2}}, {"a", {}}};
  s.slots = {9, 1, 5};
  s.choice = std::tuple<std::uint16_t, bool>{3, true};
  s.pair = {{1, 2, 3, 4}, -1};
  s.addr = SocketAddress{std::array<std::uint8_t, 16>{0xfe, 0x80}, 443};
  auto bytes = compact_encode(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*compact_size(s), bytes->size());
  auto back = compact_decode_strict<Sample>(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(*compact_encode(*back), *bytes);

  // Ordered containers: equal values encode identically whatever the insertion order.
  Sample t = s;
  t.blobs.clear();
  t.blobs.emplace("a", Bytes{});
  t.blobs.emplace("z", Bytes{1, 2});
  EXPECT_EQ(*compact_encode(t), *bytes);

  // Unit variant has no content: index only.
  std::variant<Unit, std::string> unit;
  EXPECT_EQ(encoded_hex(unit), "00000000");
}

TEST(CompactDecode, MalformedInputs) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"bool 2", decode_error<bool>("02"), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", decode_error<std::optional<std::uint8_t>>("02"), "tag for enum is not valid, found 2"},
      {"enum index 12 of 12", decode_error<Twelve>("0c000000"),
       "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"variant index 3 of 3", decode_error<std::variant<Unit, std::string, bool>>("03000000"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"u32 cut short", decode_error<std::uint32_t>("010203"), "io error: unexpected end of file"},
      {"text length beyond input", decode_error<std::string>("0a0000000000000061626364"), "io error: "},
      {"text length prefix cut short", decode_error<std::string>("0a00"), "io error: unexpected end of file"},
      {"byte list beyond input", decode_error<Bytes>("0a00000000000000616263"), "io error: unexpected end of file"},
      {"array cut short", decode_error<std::array<std::uint8_t, 4>>("010203"), "io error: unexpected end of file"},
      {"lone continuation", decode_error<std::string>("020000000000000061" "80"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong two-byte", decode_error<std::string>("0200000000000000c0af"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", decode_error<std::string>("0300000000000000eda080"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"three-byte with bad third", decode_error<std::string>("0300000000000000e28241"),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"four-byte with bad fourth", decode_error<std::string>("0500000000000000" "41f0908041"),
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 1"},
      {"above U+10FFFF", decode_error<std::string>("0400000000000000f4908080"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut inside sequence", decode_error<std::string>("0300000000000000" "41e282"),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"byte ff", decode_error<std::string>("0100000000000000ff"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.name;

  auto e = compact_decode<Twelve>(unhex("0b000000"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Twelve::V11);
  EXPECT_EQ(compact_decode<bool>(unhex("02")).error().kind, CompactErrorKind::Bool);
  EXPECT_EQ(compact_decode<std::string>(unhex("0a00")).error().kind, CompactErrorKind::EndOfInput);
}

TEST(CompactDecode, ValidUtf8Accepted) {
  // 1-, 2-, 3- and 4-byte characters, including the highest code point.
  auto s = compact_decode<std::string>(unhex("0a00000000000000" "41c3a9e282acf48fbfbf"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->size(), 10u);
}

TEST(CompactDecode, TrailingBytesOnlyFailStrict) {
  Bytes b = unhex("0100000000000000" "ff");
  auto lax = compact_decode<std::uint64_t>(b);
  ASSERT_TRUE(lax);
  EXPECT_EQ(*lax, 1u);
  auto strict = compact_decode_strict<std::uint64_t>(b);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "Slice had bytes remaining after deserialization");
  EXPECT_EQ(strict.error().kind, CompactErrorKind::TrailingBytes);
  EXPECT_TRUE(compact_decode_strict<std::uint64_t>(unhex("0100000000000000")));
}

TEST(CompactDecode, HostileCountsFailAtOnceWithBoundedReservation) {
  // A count of 2^40 followed by 10 bytes, for several element types.
  const Bytes hostile = unhex("0000000000010000" "01020304050607080900");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(compact_decode<std::vector<std::uint64_t>>(hostile).error().message, "io error: unexpected end of file");
  EXPECT_EQ(compact_decode<Bytes>(hostile).error().message, "io error: unexpected end of file");
  EXPECT_EQ(compact_decode<std::vector<std::string>>(hostile).error().message, "io error: ");
  EXPECT_EQ(compact_decode<std::vector<Sample>>(hostile).error().message, "io error: unexpected end of file");
  EXPECT_EQ((compact_decode<std::map<std::uint32_t, Bytes>>(hostile).error().message),
            "io error: unexpected end of file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // What a list may reserve before its elements arrive.
  EXPECT_EQ(detail::reserve_hint<std::uint8_t>(1ull << 40), 1'048'576u);
  EXPECT_EQ(detail::reserve_hint<std::uint64_t>(1ull << 40), 131'072u);
  EXPECT_EQ(detail::reserve_hint<std::uint64_t>(3), 3u);
  EXPECT_LE(detail::reserve_hint<Sample>(1ull << 40) * sizeof(Sample), 1'048'576u);
}

TEST(CompactEncode, NetworkSizeLimit) {
  Bytes exact(10'000'000 - 8, 0xAB);
  auto ok = compact_encode(exact, CompactOptions::Network);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 10'000'000u);
  Bytes over(10'000'000 - 7, 0xAB);
  auto fail = compact_encode(over, CompactOptions::Network);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message, "the size limit has been reached");
  EXPECT_EQ(fail.error().kind, CompactErrorKind::SizeLimit);
  EXPECT_FALSE(compact_size(over, CompactOptions::Network));
  auto plain = compact_encode(over, CompactOptions::Plain);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 10'000'001u);
  // Decoding is the same under both option sets.
  EXPECT_EQ(*compact_decode<Bytes>(*plain, CompactOptions::Network), over);
  // A list of many small items stops measuring once the budget is spent.
  std::vector<std::string> many(1'200'000, "x");
  EXPECT_FALSE(compact_size(many, CompactOptions::Network));
  EXPECT_EQ(*compact_size(many), 8u + 1'200'000u * 9u);
}

TEST(CompactEncode, AppendKeepsPrefix) {
  Bytes out{0xEE};
  ASSERT_TRUE(compact_append(out, std::uint16_t{0x0102}));
  EXPECT_EQ(hex(out), "ee0201");
}

TEST(CompactAdapter, CountedArrayChecksCountAfterReading) {
  struct Holder {
    std::array<std::uint8_t, 4> key{};
  };
  Holder h{{1, 2, 3, 4}};
  SizeCounter c;
  counted_array<4>(h.key, "expected 4 bytes").size(c);
  EXPECT_EQ(c.total(), 12u);

  Bytes wrong = unhex("0300000000000000" "010203");
  Reader r(wrong);
  Holder out;
  auto adapter = counted_array<4>(out.key, "expected 4 bytes");
  adapter.read(r);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "expected 4 bytes");
  EXPECT_EQ(r.consumed(), wrong.size());
}

struct Exploding {
  bool operator==(const Exploding&) const = default;
};

}  // namespace

template <>
struct Codec<Exploding> {
  static constexpr std::uint64_t fixed = 1;
  static void size(SizeCounter& c, const Exploding&) { c.add(1); }
  static void write(Writer& w, const Exploding&) { w.put_u8(0); }
  static void read(Reader&, Exploding&) { throw std::bad_alloc(); }
};

namespace {
TEST(CompactDecode, AllocationFailureIsAnError) {
  auto d = compact_decode<std::vector<Exploding>>(unhex("0100000000000000" "00"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "memory allocation failed");
}
}  // namespace

}  // namespace velta::codec
