#include "node/node_id.hpp"

#include "node/config_cache.hpp"
#include "node/config_keypair.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
namespace {

bool blank(std::string_view text) { return util::trim_white_space(text).empty(); }

}  // namespace

std::string NodeIdSource::get_node_id() {
  if (const NodeConfig* config = config_.get(); config != nullptr && config->node_id && !blank(*config->node_id)) {
    return *config->node_id;
  }
  // A set TARGET_NODE_ID is the candidate even when blank; NODE_ID is then not consulted.
  std::optional<std::string> candidate = util::env_text(kTargetNodeIdVar);
  if (!candidate) candidate = util::env_text(kNodeIdVar);
  if (candidate && !blank(*candidate)) {
    std::lock_guard lock(memo_mutex_);
    if (!memo_) memo_ = *candidate;
    return *candidate;
  }
  {
    std::lock_guard lock(memo_mutex_);
    if (memo_) return *memo_;
  }
  std::call_once(fallback_warning_, [] {
    VLOG_WARN(kLogTarget, "⚠️ [CONFIG] node_id not found in config/env; falling back to validator pubkey-derived ID");
  });
  std::string derived = util::base58_encode(identity_.load_identity_keypair().public_key);
  std::lock_guard lock(memo_mutex_);
  if (!memo_) memo_ = derived;
  return derived;
}

NodeIdSource& node_id_source() {
  static NodeIdSource source(CONFIG_CACHE, node_identity());
  return source;
}

std::string get_node_id() { return node_id_source().get_node_id(); }

KeyPair keypair_for_node_id(const NodeConfig& config, NodeIdentity& identity) {
  if (auto key_pair = load_config_keypair(config)) return std::move(*key_pair);
  VLOG_WARN(kLogTarget, "⚠️ [CONFIG] Using fallback node keypair (may cause ID mismatches)");
  return identity.load_identity_keypair();
}

KeyPair keypair_for_node_id(const NodeConfig& config) { return keypair_for_node_id(config, node_identity()); }

}  // namespace velta::node
