#pragma once
// Shared by the engine tests: a temporary main database, blocks with a body or as stubs, the
// process-wide chain state (published once, emptied per test) and a fresh engine.
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "crypto/ed25519.hpp"
#include "genesis/validator_set.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"
#include "util/hex.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/fork_reconcile.hpp"
#include "vornic/engine/own_vote_services.hpp"

namespace velta::vornic::engine_test {

// 64 hex digits made of `digit`.
inline std::string hx(char digit) { return std::string(64, digit); }
inline Hash32 h32(char digit) {
  Hash32 h{};
  (void)util::hex_decode_into(hx(digit), h);
  return h;
}

inline blockchain::Block body_block(std::uint64_t index, std::uint64_t slot, const std::string& hash,
                                    const std::string& previous, bool stub = false) {
  blockchain::Block b;
  b.index = index;
  b.slot = slot;
  b.hash = hash;
  b.previous_hash = previous;
  b.signature = "sig";
  b.is_snapshot_stub = stub;
  return b;
}

inline std::shared_ptr<storage::Database> open_engine_db(const test_support::TempDir& dir) {
  return storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
}

// The process-wide chain state, emptied and filled with `blocks` (the last is the tip), each
// indexed by hash.
inline std::shared_ptr<blockchain::ChainLock> reset_global_chain(std::deque<blockchain::Block> blocks = {}) {
  if (!blockchain::global_blockchain_state()) {
    blockchain::set_global_blockchain_state(std::make_shared<blockchain::ChainLock>());
  }
  auto state = blockchain::global_blockchain_state();
  auto guard = runtime::run_to_completion(state->write());
  guard->chain = std::move(blocks);
  guard->clear_hash_index();
  for (const auto& block : guard->chain) guard->index_block_hash(block.hash, block.index);
  guard->latest_block_hash = guard->chain.empty() ? std::string() : guard->chain.back().hash;
  guard->finalized_hashes.clear();
  guard->finalized_slot = 0;
  guard->current_slot = 0;
  return state;
}

// A linear chain of full blocks at slots 1..n with hashes "1111…", "2222…" (digits 1-9, a-f).
inline std::deque<blockchain::Block> linear_chain(int n) {
  static const std::string digits = "123456789abcdef";
  std::deque<blockchain::Block> out;
  std::string prev = hx('0');
  for (int i = 0; i < n; ++i) {
    out.push_back(body_block(static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(i + 1), hx(digits[i]), prev));
    prev = out.back().hash;
  }
  return out;
}

// A key pair from a seed made of `n` (little-endian) and a fixed last byte.
inline crypto::Ed25519KeyPair seeded_key(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 4; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
}

// A validator record for the key with the stake (5,000,000,000 by default: above the minimum).
inline genesis::ValidatorInfo validator_of(const crypto::Ed25519KeyPair& key, std::uint64_t stake = 5'000'000'000) {
  genesis::ValidatorInfo v;
  v.public_key = key.public_key;
  v.stake = stake;
  return v;
}

inline std::unique_ptr<VornicBft> make_engine(std::shared_ptr<storage::Database> db) {
  return std::make_unique<VornicBft>(nullptr, std::move(db));
}

// Installs the own-vote services for the scope and puts the earlier ones back after it.
class ScopedOwnVoteServices {
 public:
  explicit ScopedOwnVoteServices(OwnVoteServices services) : earlier_(set_own_vote_services(std::move(services))) {}
  ScopedOwnVoteServices(const ScopedOwnVoteServices&) = delete;
  ScopedOwnVoteServices& operator=(const ScopedOwnVoteServices&) = delete;
  ~ScopedOwnVoteServices() { set_own_vote_services(std::move(earlier_)); }

 private:
  OwnVoteServices earlier_;
};

// Services whose vote gate answers `open`; everything else the process defaults.
inline OwnVoteServices gate_only(bool open) {
  OwnVoteServices services;
  services.vote_gate = [open] { return open; };
  return services;
}

// The auto-heal channel of the test binary (installed on first use): the events sent since
// the last call.
inline std::vector<AutoHealEvent> drain_auto_heal() {
  static const AutoHealSender channel = [] {
    auto made = std::make_shared<runtime::Channel<AutoHealEvent>>(100'000);
    AUTO_HEAL_TX.set(made);
    return made;
  }();
  std::vector<AutoHealEvent> out;
  while (auto event = channel->try_recv()) out.push_back(std::move(*event));
  return out;
}

template <class T>
T run(runtime::Task<T> task) {
  return runtime::run_to_completion(std::move(task));
}

}  // namespace velta::vornic::engine_test
