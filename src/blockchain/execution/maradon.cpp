#include "blockchain/execution/maradon.hpp"

#include <fmt/format.h>

#include <bit>
#include <random>
#include <thread>

#include "blockchain/log_target.hpp"
#include "crypto/siphash.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

std::size_t maradon_default_shards() {
  const std::size_t threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::bit_ceil(std::max<std::size_t>(threads * 4, 2));
}

std::size_t MaradonBytesHash::operator()(const Bytes& bytes) const noexcept {
  static const crypto::SipKey key = [] {
    crypto::SipKey k{};
    std::random_device rd;
    for (std::size_t i = 0; i < k.size(); i += 4) {
      const std::uint32_t word = rd();
      for (std::size_t b = 0; b < 4; ++b) k[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return k;
  }();
  return static_cast<std::size_t>(crypto::siphash13(key, ByteView(bytes.data(), bytes.size())));
}

std::shared_ptr<SpeculativeFork> MaradonRegistry::fork(const Bytes& block_hash) const {
  auto found = forks_.get(block_hash);
  return found ? *found : nullptr;
}

void create_speculative_fork(MaradonRegistry& registry, const Bytes& block_hash, const Bytes& parent_hash,
                             std::uint64_t slot) {
  auto fork = std::make_shared<SpeculativeFork>();
  fork->parent_hash = parent_hash;
  fork->slot = slot;
  registry.forks_.insert_or_assign(block_hash, std::move(fork));
  VLOG_DEBUG(kChainLogTarget, "[MARADON] Created speculative fork for block {} (slot {})",
             std::string(block_hash.begin(), block_hash.end()), slot);

  // Nothing reads a fork's contents after its block is stored: keep a bounded window of slots.
  std::uint64_t newest = registry.newest_slot_.load(std::memory_order_relaxed);
  while (slot > newest && !registry.newest_slot_.compare_exchange_weak(newest, slot, std::memory_order_relaxed)) {
  }
  newest = std::max(newest, slot);
  if (newest <= kMaradonSlotWindow) return;
  const std::uint64_t floor = newest - kMaradonSlotWindow;
  std::lock_guard lock(registry.prune_mutex_);
  const std::size_t dropped =
      registry.forks_.retain([floor](const Bytes&, const std::shared_ptr<SpeculativeFork>& f) { return f->slot >= floor; });
  if (dropped > 0) registry.pruned_.fetch_add(dropped, std::memory_order_relaxed);
}

Status maradon_fork_kv_put(MaradonRegistry& registry, const std::string& fork_id, Bytes key, Bytes value) {
  auto fork = registry.fork(Bytes(fork_id.begin(), fork_id.end()));
  if (!fork) return Err(fmt::format("Fork {} not found in Maradon", fork_id));
  fork->kv_updates.insert_or_assign(std::move(key), std::move(value));
  return {};
}

MaradonRegistry& maradon_registry() {
  static MaradonRegistry registry;
  return registry;
}

}  // namespace velta::blockchain
