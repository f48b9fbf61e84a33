#pragma once
// Success, or a BlockchainError (which has no empty state, so the success side carries
// std::monostate; `return {};` is success).
#include <variant>

#include "blockchain/error.hpp"
#include "util/result.hpp"

namespace velta::storage {

using ChainStatus = Result<std::monostate, blockchain::BlockchainError>;

}  // namespace velta::storage
