#include "evm/precompiles.hpp"

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"

namespace velta::evm {

namespace {

using boost::multiprecision::cpp_int;

std::uint64_t words(std::size_t n) { return (n + 31) / 32; }

// Input bytes [off, off + n), zero past the end.
Bytes slice_padded(ByteView in, std::size_t off, std::size_t n) {
  Bytes out(n, 0);
  if (off < in.size()) std::memcpy(out.data(), in.data() + off, std::min(n, in.size() - off));
  return out;
}

constexpr std::uint8_t kSecpOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                         0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

Bytes ecrecover(ByteView input) {
  Bytes in = slice_padded(input, 0, 128);
  Word v = Word::from_be(in.data() + 32, 32);
  if (v != Word(27) && v != Word(28)) return {};
  Hash32 digest;
  crypto::Secp256k1Scalar r, s;
  std::memcpy(digest.data(), in.data(), 32);
  std::memcpy(r.data(), in.data() + 64, 32);
  std::memcpy(s.data(), in.data() + 96, 32);
  unsigned recid = static_cast<unsigned>(v.w[0] - 27);
  // The contract accepts s above n/2: (r, n - s) with the other parity recovers the same key.
  Word sw = Word::from_be(s.data(), 32);
  Word n = Word::from_be(kSecpOrder, 32);
  Word half = shr(Word(1), n);
  if (!sw.is_zero() && lt(sw, n) && lt(half, sw)) {
    s = sub(n, sw).to_be32();
    recid ^= 1;
  }
  auto key = crypto::secp256k1_recover(digest, r, s, recid);
  if (!key) return {};
  auto addr = crypto::eth_address(*key);
  Bytes out(32, 0);
  std::memcpy(out.data() + 12, addr.data(), 20);
  return out;
}

cpp_int to_int(const Bytes& b) {
  cpp_int x;
  if (!b.empty()) boost::multiprecision::import_bits(x, b.begin(), b.end(), 8, true);
  return x;
}

Bytes from_int(const cpp_int& x, std::size_t len) {
  Bytes out(len, 0);
  if (len == 0 || x == 0) return out;
  Bytes raw;
  boost::multiprecision::export_bits(x, std::back_inserter(raw), 8, true);
  std::size_t n = std::min(raw.size(), len);
  std::memcpy(out.data() + (len - n), raw.data() + (raw.size() - n), n);
  return out;
}

// Length field of the modexp header, saturated to 2^64 - 1.
std::uint64_t read_len(ByteView in, std::size_t off) {
  Bytes b = slice_padded(in, off, 32);
  Word w = Word::from_be(b.data(), 32);
  return w.fits_u64() ? w.w[0] : std::numeric_limits<std::uint64_t>::max();
}

struct ModexpCost {
  bool overflow = false;
  std::uint64_t gas = 0;
};

ModexpCost modexp_gas(ByteView in) {
  std::uint64_t blen = read_len(in, 0), elen = read_len(in, 32), mlen = read_len(in, 64);
  using u128 = unsigned __int128;
  constexpr std::uint64_t kBig = std::uint64_t{1} << 32;
  std::uint64_t maxlen = std::max(blen, mlen);
  if (maxlen == 0) return {false, 200};
  if (maxlen > kBig) return {true, 0};  // never payable
  u128 w = (maxlen + 7) / 8;
  u128 complexity = w * w;
  // The exponent's first 32 bytes.
  std::size_t head_len = static_cast<std::size_t>(std::min<std::uint64_t>(elen, 32));
  Bytes head = slice_padded(in, 96 + static_cast<std::size_t>(blen), head_len);
  Word e = Word::from_be(head.data(), head.size());
  u128 iters;
  if (elen <= 32) {
    iters = e.is_zero() ? 0 : e.bit_length() - 1;
  } else {
    iters = 8 * static_cast<u128>(elen - 32) + (e.is_zero() ? 0 : e.bit_length() - 1);
  }
  iters = std::max<u128>(iters, 1);
  u128 gas = complexity * iters / 3;
  gas = std::max<u128>(gas, 200);
  if (gas > std::numeric_limits<std::uint64_t>::max()) return {true, 0};
  return {false, static_cast<std::uint64_t>(gas)};
}

Bytes modexp(ByteView in) {
  std::uint64_t blen = read_len(in, 0), elen = read_len(in, 32), mlen = read_len(in, 64);
  if (mlen == 0) return {};
  std::size_t b = static_cast<std::size_t>(blen), e = static_cast<std::size_t>(elen);
  std::size_t m = static_cast<std::size_t>(mlen);
  cpp_int base = to_int(slice_padded(in, 96, b));
  cpp_int ex = to_int(slice_padded(in, 96 + b, e));
  cpp_int mod = to_int(slice_padded(in, 96 + b + e, m));
  if (mod == 0) return Bytes(m, 0);
  cpp_int r = boost::multiprecision::powm(base, ex, mod);
  return from_int(r, m);
}

std::uint64_t load64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::optional<Bytes> blake2f(ByteView in, std::uint32_t& rounds_out) {
  if (in.size() != 213) return std::nullopt;
  std::uint32_t rounds = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  rounds_out = rounds;
  std::uint8_t flag = in[212];
  if (flag > 1) return std::nullopt;
  std::uint64_t h[8], m[16], t[2];
  for (int i = 0; i < 8; ++i) h[i] = load64le(in.data() + 4 + 8 * i);
  for (int i = 0; i < 16; ++i) m[i] = load64le(in.data() + 68 + 8 * i);
  t[0] = load64le(in.data() + 196);
  t[1] = load64le(in.data() + 204);
  blake2b_compress(rounds, h, m, t, flag == 1);
  Bytes out(64);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
  }
  return out;
}

}  // namespace

void blake2b_compress(std::uint32_t rounds, std::uint64_t h[8], const std::uint64_t m[16], const std::uint64_t t[2],
                      bool final_block) noexcept {
  static constexpr std::uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                          0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                          0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  static constexpr std::uint8_t sigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = iv[i];
  }
  v[12] ^= t[0];
  v[13] ^= t[1];
  if (final_block) v[14] = ~v[14];
  auto rotr = [](std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); };
  auto g = [&](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (std::uint32_t r = 0; r < rounds; ++r) {
    const std::uint8_t* s = sigma[r % 10];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

bool is_precompile(const Address& a) noexcept {
  for (int i = 0; i < 19; ++i) {
    if (a[i] != 0) return false;
  }
  return a[19] >= 1 && a[19] <= 9;
}

PrecompileResult run_precompile(const Address& a, ByteView input, std::uint64_t gas) {
  PrecompileResult r;
  auto charge = [&](std::uint64_t cost) {
    if (cost > gas) return false;
    r.gas_used = cost;
    return true;
  };
  switch (a[19]) {
    case 1:
      if (!charge(3000)) return r;
      r.output = ecrecover(input);
      break;
    case 2: {
      if (!charge(60 + 12 * words(input.size()))) return r;
      Hash32 h = crypto::sha256(input);
      r.output.assign(h.begin(), h.end());
      break;
    }
    case 3: {
      if (!charge(600 + 120 * words(input.size()))) return r;
      auto h = crypto::ripemd160(input);
      r.output.assign(12, 0);
      r.output.insert(r.output.end(), h.begin(), h.end());
      break;
    }
    case 4:
      if (!charge(15 + 3 * words(input.size()))) return r;
      r.output.assign(input.begin(), input.end());
      break;
    case 5: {
      ModexpCost cost = modexp_gas(input);
      if (cost.overflow || !charge(cost.gas)) return r;
      r.output = modexp(input);
      break;
    }
    case 6: {
      if (!charge(150)) return r;
      auto out = bn254_add(input);
      if (!out) return r;
      r.output = std::move(*out);
      break;
    }
    case 7: {
      if (!charge(6000)) return r;
      auto out = bn254_mul(input);
      if (!out) return r;
      r.output = std::move(*out);
      break;
    }
    case 8: {
      if (input.size() % 192 != 0) return r;
      if (!charge(45000 + 34000 * static_cast<std::uint64_t>(input.size() / 192))) return r;
      auto out = bn254_pairing(input);
      if (!out) return r;
      r.output = std::move(*out);
      break;
    }
    case 9: {
      std::uint32_t rounds = 0;
      if (input.size() != 213) return r;
      rounds = (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) | (std::uint32_t{input[2]} << 8) |
               input[3];
      if (!charge(rounds)) return r;
      auto out = blake2f(input, rounds);
      if (!out) return r;
      r.output = std::move(*out);
      break;
    }
    default:
      return r;
  }
  r.success = true;
  return r;
}

}  // namespace velta::evm
