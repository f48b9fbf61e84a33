#pragma once
// One observer of the chain summary's publication, installed once by the layer above the
// chain state (the API snapshot keeps its cached block height with it). Called after every
// publication, with the height just published, on the publishing task; it must not block.
#include <cstdint>
#include <functional>

namespace velta::blockchain {

using ChainSummaryObserver = std::function<void(std::uint64_t height)>;

// The first installation wins; a later one returns false and changes nothing.
bool set_chain_summary_observer(ChainSummaryObserver observer);
void notify_chain_summary_published(std::uint64_t height);

}  // namespace velta::blockchain
