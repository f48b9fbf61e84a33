#include "tx_fabric/dedup.hpp"

#include <cstring>
#include <mutex>

#include "crypto/blake3.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

std::uint64_t dedup_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

ByteView dedup_text(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

struct DedupFilter::Generation {
  explicit Generation(std::uint64_t bits) : words((bits + 63) / 64), bits_(std::make_unique<std::atomic<std::uint64_t>[]>(words)) {}
  std::uint64_t words;
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;

  void set(std::uint64_t p) { bits_[p / 64].fetch_or(std::uint64_t{1} << (p % 64), std::memory_order_relaxed); }
  bool test(std::uint64_t p) const { return (bits_[p / 64].load(std::memory_order_relaxed) >> (p % 64)) & 1; }
};

std::size_t DedupKeyHash::operator()(const Hash32& k) const noexcept {
  std::uint64_t v;
  std::memcpy(&v, k.data(), sizeof v);
  return static_cast<std::size_t>(v);
}

Hash32 dedup_key(std::string_view tx_hash) {
  Hash32 key{};
  if (tx_hash.size() == 64 && util::hex_decode_into(tx_hash, key)) return key;
  return crypto::blake3(dedup_text(tx_hash));
}

DedupFilter::DedupFilter(DedupOptions options)
    : options_(options),
      current_(std::make_shared<Generation>(std::max<std::uint64_t>(options.bloom_bits, 64))),
      previous_(std::make_shared<Generation>(std::max<std::uint64_t>(options.bloom_bits, 64))) {
  options_.bloom_bits = std::max<std::uint64_t>(options_.bloom_bits, 64);
}

DedupFilter::~DedupFilter() = default;

bool DedupFilter::seen_insert(const Hash32& key) {
  if (!seen_.try_insert(key, 0)) return false;
  seen_count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool DedupFilter::seen_erase(const Hash32& key) {
  if (!seen_.erase(key)) return false;
  seen_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void DedupFilter::released_insert(const Hash32& key) {
  if (released_size() > options_.released_limit) return;
  if (released_.try_insert(key, 0)) released_count_.fetch_add(1, std::memory_order_relaxed);
}

bool DedupFilter::released_erase(const Hash32& key) {
  if (!released_.erase(key)) return false;
  released_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool DedupFilter::is_duplicate_transaction(std::string_view tx_hash) const {
  const Hash32 key = dedup_key(tx_hash);
  if (seen_.contains(key)) return true;
  if (released_.contains(key)) return false;
  Hash32 d = crypto::blake3(dedup_text(tx_hash));
  const std::uint64_t h1 = dedup_le64(d.data());
  const std::uint64_t h2 = dedup_le64(d.data() + 8);
  std::shared_ptr<Generation> current, previous;
  {
    std::shared_lock lock(bloom_mutex_);
    current = current_;
    previous = previous_;
  }
  auto all_set = [&](const Generation& g) {
    for (unsigned i = 0; i < kBloomProbes; ++i) {
      if (!g.test((h1 + i * h2) % options_.bloom_bits)) return false;
    }
    return true;
  };
  return all_set(*current) || all_set(*previous);
}

void DedupFilter::dedup_bloom_insert(std::string_view tx_hash) {
  Hash32 d = crypto::blake3(dedup_text(tx_hash));
  const std::uint64_t h1 = dedup_le64(d.data());
  const std::uint64_t h2 = dedup_le64(d.data() + 8);
  {
    std::shared_lock lock(bloom_mutex_);
    for (unsigned i = 0; i < kBloomProbes; ++i) current_->set((h1 + i * h2) % options_.bloom_bits);
  }
  const std::uint64_t c = insertions_.fetch_add(1, std::memory_order_relaxed);
  if (c != 0 && options_.rotate_every != 0 && c % options_.rotate_every == 0) {
    auto fresh = std::make_shared<Generation>(options_.bloom_bits);
    std::shared_ptr<Generation> old;
    {
      std::unique_lock lock(bloom_mutex_);
      old = std::move(previous_);
      previous_ = std::move(current_);
      current_ = std::move(fresh);
    }
    VLOG_INFO("velta_blockchain::tx_fabric", "🔄 [TxFabric] Bloom filter rotated at {} insertions", insertions());
  }
}

bool DedupFilter::dedup_try_mark(std::string_view tx_hash) {
  const Hash32 key = dedup_key(tx_hash);
  released_erase(key);
  if (seen_size() >= options_.seen_limit) {
    dedup_bloom_insert(tx_hash);
    return true;
  }
  if (!seen_insert(key)) return false;
  dedup_bloom_insert(tx_hash);
  return true;
}

void DedupFilter::dedup_mark(std::string_view tx_hash) {
  const Hash32 key = dedup_key(tx_hash);
  released_erase(key);
  dedup_bloom_insert(tx_hash);
  if (seen_size() < options_.seen_limit) seen_insert(key);
}

void DedupFilter::dedup_release(std::string_view tx_hash) {
  const Hash32 key = dedup_key(tx_hash);
  seen_erase(key);
  released_insert(key);
}

void DedupFilter::forget_seen(std::string_view tx_hash) { seen_erase(dedup_key(tx_hash)); }

}  // namespace velta::tx_fabric
