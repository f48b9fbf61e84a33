#include "vornic/engine/proposal_chain_pull.hpp"

#include "util/env.hpp"

namespace velta::vornic {

std::vector<std::string> sync_http_extra_peers() {
  std::vector<std::string> peers;
  const auto raw = util::env_text("VELTA_SYNC_HTTP_EXTRA_PEERS");
  if (!raw) return peers;
  std::string_view rest(*raw);
  while (true) {
    const auto comma = rest.find(',');
    if (comma != 0 && !rest.empty()) peers.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return peers;
}

runtime::Task<std::optional<blockchain::Block>> fetch_block_body_by_hash(std::vector<std::string>, std::string) {
  co_return std::nullopt;  // STAND-IN
}

runtime::Task<ProposalChainImport> import_proposal_chain(VornicBft&, blockchain::Block, std::vector<std::string>,
                                                         std::size_t) {
  co_return ProposalChainImport{};  // STAND-IN
}

void request_block_via_gossip(VornicBft&, const std::string&) {}  // STAND-IN

}  // namespace velta::vornic
