#include "evm/raw_tx.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "util/hex.hpp"

namespace velta::evm {

namespace {

template <class T>
T fold_be(ByteView b) {
  T v = 0;
  for (std::uint8_t x : b) v = static_cast<T>((v << 8) | x);
  return v;
}

// The payload of the outer list of `body`, which must lie wholly inside it.
struct OuterList {
  ByteView payload;
  bool is_list = false;
};

Result<OuterList> outer_list(ByteView body) {
  auto h = read_rlp_header(body);
  if (!h) return Err(h.error());
  if (h->payload_offset > body.size() || h->payload_length > body.size() - h->payload_offset) {
    return Err(std::string("rlp: outer list overflow"));
  }
  return OuterList{body.subspan(h->payload_offset, h->payload_length), h->is_list};
}

std::string hex0x(ByteView b) { return "0x" + util::hex_encode(b); }

}  // namespace

Result<RlpHeader> read_rlp_header(ByteView data) {
  if (data.empty()) return Err(std::string("rlp: empty"));
  std::uint8_t b = data[0];
  RlpHeader h;
  if (b < 0x80) {
    h.payload_offset = 0;
    h.payload_length = 1;
  } else if (b <= 0xb7) {
    h.payload_offset = 1;
    h.payload_length = b - 0x80;
  } else if (b <= 0xbf) {
    std::size_t n = b - 0xb7;
    if (data.size() <= n) return Err(std::string("rlp: trunc str len"));
    h.payload_offset = 1 + n;
    h.payload_length = fold_be<std::uint64_t>(data.subspan(1, n));
  } else if (b <= 0xf7) {
    h.is_list = true;
    h.payload_offset = 1;
    h.payload_length = b - 0xc0;
  } else {
    std::size_t n = b - 0xf7;
    if (data.size() <= n) return Err(std::string("rlp: trunc list len"));
    h.is_list = true;
    h.payload_offset = 1 + n;
    h.payload_length = fold_be<std::uint64_t>(data.subspan(1, n));
  }
  return h;
}

Result<std::vector<Bytes>> split_rlp_list(ByteView payload) {
  std::vector<Bytes> items;
  std::size_t off = 0;
  while (off < payload.size()) {
    auto h = read_rlp_header(payload.subspan(off));
    if (!h) return Err(h.error());
    std::uint64_t left = payload.size() - off;
    if (h->payload_offset > left || h->payload_length > left - h->payload_offset) {
      return Err(std::string("rlp: item overflow"));
    }
    std::size_t span = static_cast<std::size_t>(h->payload_offset + h->payload_length);
    items.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(off),
                       payload.begin() + static_cast<std::ptrdiff_t>(off + span));
    off += span;
  }
  return items;
}

Result<Bytes> rlp_item_bytes(ByteView item) {
  auto h = read_rlp_header(item);
  if (!h) return Err(h.error());
  if (h->payload_offset == 0) return Bytes{item[0]};
  if (h->payload_offset > item.size() || h->payload_length > item.size() - h->payload_offset) {
    return Err(std::string("rlp: item overflow"));
  }
  return Bytes(item.begin() + static_cast<std::ptrdiff_t>(h->payload_offset),
               item.begin() + static_cast<std::ptrdiff_t>(h->payload_offset + h->payload_length));
}

namespace {
Bytes with_length_prefix(ByteView payload, std::uint8_t short_base, std::uint8_t long_base) {
  Bytes out;
  if (payload.size() <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + payload.size()));
  } else {
    Bytes len;
    for (std::size_t l = payload.size(); l; l >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(l & 0xff));
    out.push_back(static_cast<std::uint8_t>(long_base + len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
}  // namespace

Bytes rlp_wrap_list(ByteView concatenated) { return with_length_prefix(concatenated, 0xc0, 0xf7); }

Bytes rlp_encode_bytes(ByteView data) {
  if (data.size() == 1 && data[0] < 0x80) return Bytes{data[0]};
  return with_length_prefix(data, 0x80, 0xb7);
}

Bytes rlp_encode_u64(std::uint64_t v) {
  Bytes be;
  for (; v; v >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(v & 0xff));
  return rlp_encode_bytes(be);
}

std::optional<std::string> format_evm_to_field(ByteView to) {
  if (to.empty()) return std::nullopt;
  return hex0x(to);
}

std::string format_signature_word(ByteView word) {
  std::uint8_t buf[32] = {};
  std::size_t n = std::min<std::size_t>(word.size(), 32);
  std::memcpy(buf + (32 - n), word.data() + (word.size() - n), n);
  return hex0x(ByteView(buf, 32));
}

Result<std::string> recover_evm_sender(const Hash32& signing_hash, ByteView r, ByteView s, std::uint8_t recovery_id) {
  if (r.size() > 32 || s.size() > 32) return Err(std::string("sig component too long"));
  crypto::Secp256k1Scalar rs{}, ss{};
  std::memcpy(rs.data() + (32 - r.size()), r.data(), r.size());
  std::memcpy(ss.data() + (32 - s.size()), s.data(), s.size());
  // r and s in 1..n-1 first, then the recovery id, then recovery (which refuses high s).
  static constexpr std::uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                              0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  auto in_range = [](const crypto::Secp256k1Scalar& x) {
    bool zero = std::all_of(x.begin(), x.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && std::memcmp(x.data(), kOrder, 32) < 0;
  };
  if (!in_range(rs) || !in_range(ss)) return Err(std::string("sig: signature error"));
  if (recovery_id >= 4) return Err(std::string("bad recovery id"));
  auto key = crypto::secp256k1_recover(signing_hash, rs, ss, recovery_id);
  if (!key) return Err(std::string("recover: signature error"));
  // Standard verification of the recovered key, as the rules ask.
  crypto::Secp256k1Signature sig{};
  std::memcpy(sig.data(), rs.data(), 32);
  std::memcpy(sig.data() + 32, ss.data(), 32);
  if (!crypto::secp256k1_verify(ByteView(key->data(), key->size()), signing_hash, sig)) {
    return Err(std::string("recover: signature error"));
  }
  auto addr = crypto::eth_address(*key);
  return hex0x(addr);
}

Result<DecodedEvmTransaction> decode_raw_evm_transaction(ByteView raw) {
  if (raw.empty()) return Err(std::string("empty tx"));
  DecodedEvmTransaction d;
  d.hash = hex0x(crypto::keccak256(raw));
  std::uint8_t first = raw[0];
  std::size_t required = 0;
  ByteView body;
  const char* prefix = "";
  if (first == 0x02) {
    d.tx_type = 2;
    required = 12;
    body = raw.subspan(1);
    prefix = "1559";
  } else if (first == 0x01) {
    d.tx_type = 1;
    required = 11;
    body = raw.subspan(1);
    prefix = "2930";
  } else if (first >= 0xc0) {
    d.tx_type = 0;
    required = 9;
    body = raw;
    prefix = "legacy";
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "unsupported tx type 0x%02x", first);
    return Err(std::string(buf));
  }
  auto h = read_rlp_header(body);
  if (!h) return Err(h.error());
  if (!h->is_list) return Err(std::string(prefix) + ": not a list");
  auto outer = outer_list(body);
  if (!outer) return Err(outer.error());
  auto items = split_rlp_list(outer->payload);
  if (!items) return Err(items.error());
  if (items->size() < required) return Err(std::string(prefix) + ": too few items");
  std::vector<Bytes> f;
  for (std::size_t i = 0; i < required; ++i) {
    auto b = rlp_item_bytes((*items)[i]);
    if (!b) return Err(b.error());
    f.push_back(std::move(*b));
  }
  Bytes r, s;
  std::uint8_t recovery_id = 0;
  std::size_t signed_items = 0;
  if (d.tx_type == 2) {
    d.chain_id = fold_be<std::uint64_t>(f[0]);
    d.nonce = fold_be<std::uint64_t>(f[1]);
    d.gas_price = fold_be<u128>(f[3]);
    d.gas_limit = fold_be<std::uint64_t>(f[4]);
    d.to = format_evm_to_field(f[5]);
    d.value = fold_be<u128>(f[6]);
    d.data = f[7];
    d.v = f[9].empty() ? 0 : f[9].back();
    r = f[10];
    s = f[11];
    signed_items = 9;
  } else if (d.tx_type == 1) {
    d.chain_id = fold_be<std::uint64_t>(f[0]);
    d.nonce = fold_be<std::uint64_t>(f[1]);
    d.gas_price = fold_be<u128>(f[2]);
    d.gas_limit = fold_be<std::uint64_t>(f[3]);
    d.to = format_evm_to_field(f[4]);
    d.value = fold_be<u128>(f[5]);
    d.data = f[6];
    d.v = f[8].empty() ? 0 : f[8].back();
    r = f[9];
    s = f[10];
    signed_items = 8;
  } else {
    d.nonce = fold_be<std::uint64_t>(f[0]);
    d.gas_price = fold_be<u128>(f[1]);
    d.gas_limit = fold_be<std::uint64_t>(f[2]);
    d.to = format_evm_to_field(f[3]);
    d.value = fold_be<u128>(f[4]);
    d.data = f[5];
    d.v = fold_be<std::uint64_t>(f[6]);
    r = f[7];
    s = f[8];
    signed_items = 6;
  }
  if (d.tx_type == 0) {
    if (d.v >= 35) {
      recovery_id = static_cast<std::uint8_t>((d.v - 35) % 2);
      d.chain_id = (d.v - 35) / 2;
    } else {
      recovery_id = static_cast<std::uint8_t>((d.v - 27) & 0xff);
      d.chain_id = 0;
    }
  } else {
    recovery_id = static_cast<std::uint8_t>(d.v);
  }
  // The signing hash is rebuilt from the items as received.
  Bytes concat;
  for (std::size_t i = 0; i < signed_items; ++i) concat.insert(concat.end(), (*items)[i].begin(), (*items)[i].end());
  if (d.tx_type == 0 && d.chain_id != 0) {
    Bytes cid = rlp_encode_u64(d.chain_id);
    concat.insert(concat.end(), cid.begin(), cid.end());
    concat.push_back(0x80);
    concat.push_back(0x80);
  }
  Bytes preimage;
  if (d.tx_type != 0) preimage.push_back(d.tx_type);
  Bytes wrapped = rlp_wrap_list(concat);
  preimage.insert(preimage.end(), wrapped.begin(), wrapped.end());
  Hash32 signing_hash = crypto::keccak256(preimage);
  auto from = recover_evm_sender(signing_hash, r, s, recovery_id);
  if (!from) return Err(from.error());
  d.from = std::move(*from);
  d.r = format_signature_word(r);
  d.s = format_signature_word(s);
  return d;
}

std::optional<std::uint64_t> parse_evm_tx_payload(ByteView raw) {
  if (raw.empty()) return std::nullopt;
  std::size_t index = 0;
  ByteView body;
  if (raw[0] == 0x01) {
    index = 3;
    body = raw.subspan(1);
  } else if (raw[0] == 0x02) {
    index = 4;
    body = raw.subspan(1);
  } else if (raw[0] >= 0xc0) {
    index = 2;
    body = raw;
  } else {
    return std::nullopt;
  }
  auto outer = outer_list(body);
  if (!outer || !outer->is_list) return std::nullopt;
  auto items = split_rlp_list(outer->payload);
  if (!items || items->size() <= index) return std::nullopt;
  auto b = rlp_item_bytes((*items)[index]);
  if (!b) return std::nullopt;
  return fold_be<std::uint64_t>(*b);
}

}  // namespace velta::evm
