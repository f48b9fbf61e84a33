#include "blockchain/genesis_block.hpp"

#include "genesis/genesis.hpp"
#include "netparams/network.hpp"
#include "util/hex.hpp"
#include "blockchain/log_target.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

const std::string& genesis_block_zeros64() {
  static const std::string z(64, '0');
  return z;
}

}  // namespace

Block canonical_genesis_block() {
  Block b;
  b.index = 0;
  b.previous_hash = genesis_block_zeros64();
  b.timestamp = 0;
  // The root of an empty transaction list; fixed for every network.
  b.tx_root = util::hex_encode(transactions_merkle_root({}));
  b.difficulty = 1;
  b.poh = genesis_block_zeros64();
  b.signature = "genesis_signature";
  b.slot = 0;
  b.parent_hash = genesis_block_zeros64();
  b.state_root = genesis::embedded_genesis_manifest()->commitment;
  b.leader_pubkey = "genesis_leader";
  b.validator = "genesis_validator";
  b.tick_count = 1;
  b.hash = compute_block_hash(b);
  return b;
}

Block create_genesis_block() {
  Block b = canonical_genesis_block();
  VLOG_INFO(kChainLogTarget, "Genesis block hash computed: {}", b.hash);
  return b;
}

std::string builtin_canonical_genesis_hash() {
  if (genesis::test_genesis_installed()) return canonical_genesis_block().hash;
  return std::string(netparams::built_in_network().canonical_genesis_hash);
}

}  // namespace velta::blockchain
