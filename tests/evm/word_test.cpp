// 256-bit word operations against Boost.Multiprecision on random and edge operands.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <random>

#include "evm/word.hpp"

namespace velta::evm {
namespace {

using boost::multiprecision::cpp_int;

const cpp_int kTwo256 = cpp_int(1) << 256;

cpp_int big(const Word& w) {
  cpp_int r;
  for (int i = 3; i >= 0; --i) r = (r << 64) | w.w[i];
  return r;
}

Word small(cpp_int x) {
  x %= kTwo256;
  if (x < 0) x += kTwo256;
  Word w;
  for (int i = 0; i < 4; ++i) {
    w.w[i] = static_cast<std::uint64_t>(x & 0xffffffffffffffffULL);
    x >>= 64;
  }
  return w;
}

cpp_int sgn(const Word& w) { return w.negative() ? big(w) - kTwo256 : big(w); }

std::vector<Word> operands() {
  std::vector<Word> v = {Word{}, Word(1), Word(2), Word(3), Word(0xff), Word(~std::uint64_t{0}),
                         Word(0, 1, 0, 0), Word(0, 0, 0, std::uint64_t{1} << 63), bit_not(Word{}),
                         Word(~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0} >> 1)};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 120; ++i) {
    Word w;
    int limbs = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < limbs; ++j) w.w[j] = rng();
    if (rng() % 3 == 0) w.w[limbs - 1] >>= rng() % 64;
    v.push_back(w);
  }
  return v;
}

TEST(Word, ArithmeticMatchesBigIntegers) {
  auto ops = operands();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    for (std::size_t j = 0; j < ops.size(); j += 3) {
      const Word& a = ops[i];
      const Word& b = ops[j];
      cpp_int A = big(a), B = big(b);
      SCOPED_TRACE(A.str() + " , " + B.str());
      EXPECT_EQ(add(a, b), small(A + B));
      EXPECT_EQ(sub(a, b), small(A - B));
      EXPECT_EQ(mul(a, b), small(A * B));
      EXPECT_EQ(div(a, b), B == 0 ? Word{} : small(A / B));
      EXPECT_EQ(mod(a, b), B == 0 ? Word{} : small(A % B));
      cpp_int SA = sgn(a), SB = sgn(b);
      // cpp_int division truncates toward zero and the remainder takes the dividend's sign.
      EXPECT_EQ(sdiv(a, b), SB == 0 ? Word{} : small(SA / SB));
      EXPECT_EQ(smod(a, b), SB == 0 ? Word{} : small(SA % SB));
      const Word& m = ops[(i + j) % ops.size()];
      cpp_int M = big(m);
      EXPECT_EQ(addmod(a, b, m), M == 0 ? Word{} : small((A + B) % M));
      EXPECT_EQ(mulmod(a, b, m), M == 0 ? Word{} : small((A * B) % M));
      EXPECT_EQ(lt(a, b), A < B);
      EXPECT_EQ(slt(a, b), SA < SB);
    }
  }
}

TEST(Word, ExponentShiftsAndBytesMatchBigIntegers) {
  auto ops = operands();
  std::vector<unsigned> shifts = {0, 1, 7, 63, 64, 65, 128, 200, 255, 256, 300};
  for (const Word& a : ops) {
    cpp_int A = big(a);
    for (unsigned s : shifts) {
      EXPECT_EQ(shl(Word(s), a), s >= 256 ? Word{} : small(A << s));
      EXPECT_EQ(shr(Word(s), a), s >= 256 ? Word{} : small(A >> s));
      cpp_int SA = sgn(a);
      cpp_int expect_sar = s >= 256 ? (SA < 0 ? cpp_int(-1) : cpp_int(0)) : (SA >> s);
      EXPECT_EQ(sar(Word(s), a), small(expect_sar));
    }
    for (unsigned i : {0u, 5u, 31u, 32u}) {
      cpp_int expect_byte = i >= 32 ? cpp_int(0) : (A >> (8 * (31 - i))) & 0xff;
      EXPECT_EQ(byte_at(Word(i), a), small(expect_byte));
    }
    for (unsigned k : {0u, 1u, 15u, 30u, 31u, 40u}) {
      cpp_int low = k >= 31 ? A : A & ((cpp_int(1) << (8 * (k + 1))) - 1);
      bool neg = k < 31 && bit_test(A, 8 * k + 7);
      cpp_int expect_ext = neg ? low - (cpp_int(1) << (8 * (k + 1))) : low;
      EXPECT_EQ(signextend(Word(k), a), small(expect_ext));
    }
    for (std::uint64_t e : {0ull, 1ull, 2ull, 3ull, 255ull, 257ull}) {
      EXPECT_EQ(exp(a, Word(e)), small(boost::multiprecision::powm(A, cpp_int(e), kTwo256)));
    }
    EXPECT_EQ(exp(a, bit_not(Word{})), small(boost::multiprecision::powm(A, kTwo256 - 1, kTwo256)));
    std::uint8_t be[32];
    a.to_be(be);
    EXPECT_EQ(Word::from_be(be, 32), a);
  }
}

}  // namespace
}  // namespace velta::evm
