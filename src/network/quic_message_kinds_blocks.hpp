#pragma once
// Blocks that move between peers on unidirectional streams: a BlockRequest answered on a new
// unidirectional stream of the same connection with the block or a run of up to 64 blocks
// ending at it, the BlockResponse and BlockResponseChain answers handed to the proposed-block
// intake (with a retry of cached proposals that waited for the delivered parent), and full
// proposals. The chain, the store and the intake are reached through the services.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "network/quic_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr const char* kQuicBlocksLogTarget = "velta_blockchain::network::quic_blocks";
// Blocks one BlockResponseChain holds at most: the requested block and 63 ancestors.
inline constexpr std::size_t kBlockResponseChainLimit = 64;

struct BlockKindServices {
  // A block by hash: the in-memory chain, then the main database; nothing when absent.
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::string)> find_block;
  // The proposed-block intake: (block, peer label) -> success or the refusal text.
  std::function<runtime::Task<Status>(blockchain::Block, std::string)> handle_proposed_block;
  // Copies of the cached proposals, of every slot, whose previous_hash is the text.
  std::function<runtime::Task<std::vector<blockchain::Block>>(std::string)> proposals_with_parent;
  // Ends the in-flight mark of a requested hash.
  std::function<void(const std::string&)> clear_in_flight;
  // Moves the slot manager towards a proposal's slot; empty without one.
  std::function<void(std::uint64_t)> sync_to_slot;
};

// The run a BlockRequest for `hash` is answered with, oldest first: the block and its
// ancestors while they are found, at most 64; empty when the block is absent or a stub.
runtime::Task<std::vector<blockchain::Block>> block_request_run(const BlockKindServices& services, std::string hash);

// Serves one BlockRequest of `peer` on a new unidirectional stream of `connection`.
runtime::Task<void> handle_block_request(const BlockKindServices& services, std::shared_ptr<QuicConnection> connection,
                                         std::string missing_hash, std::string peer);

runtime::Task<void> handle_block_response(const BlockKindServices& services, blockchain::Block block,
                                          std::string requested_hash, std::string peer);

// Block by block, oldest first; a block the intake refuses (a hash that does not match the
// block's contents included) is counted as skipped and the next one is still tried.
runtime::Task<void> handle_block_response_chain(const BlockKindServices& services,
                                                std::vector<blockchain::Block> blocks, std::string requested_hash,
                                                std::string peer);

// The spawned part of a ProposedBlock: the intake, a refusal logged.
runtime::Task<void> handle_uni_proposed_block(const BlockKindServices& services, blockchain::Block block,
                                              std::string peer);

}  // namespace velta::network
