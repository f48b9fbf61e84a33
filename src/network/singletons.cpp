#include "network/singletons.hpp"

#include <atomic>
#include <mutex>

#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

// A handle set at most once; reads after the set take no lock.
template <class T>
class InstallOnceCell {
 public:
  // False when the cell already held a handle (the given one is dropped).
  bool install(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
    return true;
  }
  std::shared_ptr<T> get() const { return ready_.load(std::memory_order_acquire) ? value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::shared_ptr<T> value_;
};

InstallOnceCell<node::NodeState>& node_state_cell() {
  static InstallOnceCell<node::NodeState> cell;
  return cell;
}

InstallOnceCell<GossipNetworkGDP>& gossip_cell() {
  static InstallOnceCell<GossipNetworkGDP> cell;
  return cell;
}

InstallOnceCell<PeerManager>& peer_manager_cell() {
  static InstallOnceCell<PeerManager> cell;
  return cell;
}

}  // namespace

bool install_peer_manager(std::shared_ptr<PeerManager> manager) {
  return peer_manager_cell().install(std::move(manager));
}

std::shared_ptr<PeerManager> try_get_peer_manager() { return peer_manager_cell().get(); }

void init_node_state(std::shared_ptr<node::NodeState> state) {
  if (!node_state_cell().install(std::move(state))) VLOG_WARN(kGossipLogTarget, "Node state already initialized");
}

std::shared_ptr<node::NodeState> get_node_state() {
  if (auto state = node_state_cell().get()) return state;
  VLOG_ERROR(kGossipLogTarget, "FATAL: get_node_state() called before init_node_state(). This is a startup ordering bug.");
  util::fatal_error("node_state_not_initialized",
                    "get_node_state() called before init_node_state(). Ensure main() calls init_node_state() before any "
                    "networking code.",
                    1);
}

std::shared_ptr<node::NodeState> try_get_node_state() { return node_state_cell().get(); }

void init_gossip(std::shared_ptr<GossipNetworkGDP> network) {
  if (!gossip_cell().install(std::move(network))) VLOG_WARN(kGossipLogTarget, "Gossip network already initialized");
}

std::shared_ptr<GossipNetworkGDP> get_gossip_network() {
  if (auto network = gossip_cell().get()) return network;
  VLOG_ERROR(kGossipLogTarget, "FATAL: get_gossip_network() called before init_gossip(). This is a startup ordering bug.");
  util::fatal_error("gossip_not_initialized",
                    "get_gossip_network() called before init_gossip(). Ensure main() calls init_gossip() before any "
                    "networking code.",
                    1);
}

std::shared_ptr<GossipNetworkGDP> try_get_gossip_network() { return gossip_cell().get(); }

}  // namespace velta::network
