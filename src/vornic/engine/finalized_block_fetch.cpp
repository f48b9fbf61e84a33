#include "vornic/engine/finalized_block_fetch.hpp"

#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

std::vector<std::string> targeted_fetch_peers(std::string_view) { return {}; }  // STAND-IN
std::string targeted_fetch_url(std::string_view, std::uint64_t) { return {}; }  // STAND-IN
runtime::Task<void> targeted_fetch_finalized_block(std::uint64_t) { co_return; }  // STAND-IN
bool spawn_targeted_fetch(VornicBft&, std::uint64_t) { return false; }          // STAND-IN

}  // namespace velta::vornic
