#include "evm/state_trie.hpp"

#include "crypto/hash.hpp"

namespace velta::evm::test {

namespace {

Bytes length_prefix(std::size_t len, std::uint8_t short_base) {
  if (len < 56) return {static_cast<std::uint8_t>(short_base + len)};
  Bytes be;
  for (std::size_t l = len; l; l >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(l & 0xff));
  Bytes out{static_cast<std::uint8_t>(short_base + 55 + be.size())};
  out.insert(out.end(), be.begin(), be.end());
  return out;
}

struct Leaf {
  std::vector<std::uint8_t> nibbles;
  Bytes value;
};

Bytes hex_prefix(const std::vector<std::uint8_t>& nib, std::size_t from, std::size_t to, bool leaf) {
  std::size_t n = to - from;
  bool odd = n % 2 == 1;
  Bytes out;
  std::uint8_t flag = static_cast<std::uint8_t>((leaf ? 2 : 0) + (odd ? 1 : 0));
  std::size_t i = from;
  if (odd) {
    out.push_back(static_cast<std::uint8_t>((flag << 4) | nib[i++]));
  } else {
    out.push_back(static_cast<std::uint8_t>(flag << 4));
  }
  for (; i < to; i += 2) out.push_back(static_cast<std::uint8_t>((nib[i] << 4) | nib[i + 1]));
  return out;
}

Bytes node_ref(const Bytes& node) {
  if (node.size() < 32) return node;
  Hash32 h = crypto::keccak256(node);
  return rlp_string(h);
}

// Leaves are sorted and share the nibbles before `depth`.
Bytes encode(const std::vector<Leaf>& leaves, std::size_t lo, std::size_t hi, std::size_t depth) {
  if (hi - lo == 1) {
    const Leaf& l = leaves[lo];
    return rlp_list({rlp_string(hex_prefix(l.nibbles, depth, l.nibbles.size(), true)), rlp_string(l.value)});
  }
  // Common prefix of the first and last leaf covers them all (sorted).
  const auto& a = leaves[lo].nibbles;
  const auto& b = leaves[hi - 1].nibbles;
  std::size_t cp = depth;
  while (cp < a.size() && cp < b.size() && a[cp] == b[cp]) ++cp;
  if (cp > depth) {
    Bytes child = encode(leaves, lo, hi, cp);
    return rlp_list({rlp_string(hex_prefix(a, depth, cp, false)), node_ref(child)});
  }
  std::vector<Bytes> items;
  std::size_t i = lo;
  for (std::uint8_t nib = 0; nib < 16; ++nib) {
    std::size_t j = i;
    while (j < hi && leaves[j].nibbles[depth] == nib) ++j;
    if (j == i) {
      items.push_back(Bytes{0x80});
    } else {
      items.push_back(node_ref(encode(leaves, i, j, depth + 1)));
    }
    i = j;
  }
  items.push_back(Bytes{0x80});
  return rlp_list(items);
}

}  // namespace

Bytes rlp_string(ByteView b) {
  if (b.size() == 1 && b[0] < 0x80) return Bytes{b[0]};
  Bytes out = length_prefix(b.size(), 0x80);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes rlp_list(const std::vector<Bytes>& items) {
  std::size_t total = 0;
  for (const auto& i : items) total += i.size();
  Bytes out = length_prefix(total, 0xc0);
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

Bytes rlp_word(const Word& w) {
  auto be = w.to_be32();
  std::size_t skip = 32 - w.byte_length();
  return rlp_string(ByteView(be.data() + skip, 32 - skip));
}

Hash32 secure_trie_root(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  if (entries.empty()) return crypto::keccak256(Bytes{0x80});
  std::vector<Leaf> leaves;
  for (const auto& [k, v] : entries) {
    Hash32 h = crypto::keccak256(k);
    Leaf l;
    for (std::uint8_t byte : h) {
      l.nibbles.push_back(byte >> 4);
      l.nibbles.push_back(byte & 0x0f);
    }
    l.value = v;
    leaves.push_back(std::move(l));
  }
  std::sort(leaves.begin(), leaves.end(), [](const Leaf& x, const Leaf& y) { return x.nibbles < y.nibbles; });
  return crypto::keccak256(encode(leaves, 0, leaves.size(), 0));
}

Hash32 state_root(const TestWorld& world) {
  std::vector<std::pair<Bytes, Bytes>> accounts;
  for (const auto& [addr, acc] : world) {
    std::vector<std::pair<Bytes, Bytes>> slots;
    for (const auto& [k, v] : acc.storage) {
      if (v.is_zero()) continue;
      auto kb = k.to_be32();
      slots.emplace_back(Bytes(kb.begin(), kb.end()), rlp_word(v));
    }
    Hash32 sroot = secure_trie_root(slots);
    Bytes value = rlp_list({rlp_word(Word(acc.nonce)), rlp_word(acc.balance), rlp_string(sroot), rlp_string(acc.code_hash)});
    accounts.emplace_back(Bytes(addr.begin(), addr.end()), std::move(value));
  }
  return secure_trie_root(accounts);
}

std::optional<AccountInfo> WorldReader::account(const Address& a) {
  auto it = world_.find(a);
  if (it == world_.end()) return std::nullopt;
  return AccountInfo{it->second.balance, it->second.nonce, it->second.code_hash};
}

Bytes WorldReader::code(const Address& a, const Hash32&) {
  auto it = world_.find(a);
  return it == world_.end() ? Bytes{} : it->second.code;
}

Word WorldReader::storage(const Address& a, const Word& slot) {
  auto it = world_.find(a);
  if (it == world_.end()) return {};
  auto s = it->second.storage.find(slot);
  return s == it->second.storage.end() ? Word{} : s->second;
}

bool WorldReader::has_storage(const Address& a) {
  auto it = world_.find(a);
  if (it == world_.end()) return false;
  for (const auto& [k, v] : it->second.storage) {
    if (!v.is_zero()) return true;
  }
  return false;
}

void apply_changes(test::TestWorld& world, const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    if (const auto* a = std::get_if<change::Account>(&c)) {
      if (a->balance.is_zero() && a->nonce == 0 && a->code_hash == kEmptyCodeHash && !a->code) {
        world.erase(a->address);
        continue;
      }
      auto& acc = world[a->address];
      acc.balance = a->balance;
      acc.nonce = a->nonce;
      acc.code_hash = a->code_hash;
      if (a->code) acc.code = *a->code;
    } else if (const auto* s = std::get_if<change::Storage>(&c)) {
      auto& acc = world[s->address];
      if (s->value.is_zero()) {
        acc.storage.erase(s->slot);
      } else {
        acc.storage[s->slot] = s->value;
      }
    } else {
      world.erase(std::get<change::Destroyed>(c).address);
    }
  }
}

Hash32 logs_hash(const std::vector<Log>& logs) {
  std::vector<Bytes> items;
  for (const auto& l : logs) {
    std::vector<Bytes> topics;
    for (const auto& t : l.topics) topics.push_back(rlp_string(t));
    items.push_back(rlp_list({rlp_string(l.address), rlp_list(topics), rlp_string(l.data)}));
  }
  return crypto::keccak256(rlp_list(items));
}

}  // namespace velta::evm::test
