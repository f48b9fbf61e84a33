#pragma once
// Test helpers for the peer registry: a manager on a hand-moved clock with its own transport
// table, and a small database with the two families the registry writes.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace velta::network::testing {

using namespace std::chrono_literals;

struct HandClockRegistry {
  PeerClock::time_point t = PeerClock::time_point{} + 1000h;
  std::shared_ptr<QuicTransport> transport = std::make_shared<QuicTransport>();
  std::shared_ptr<node::NodeConfig> config = std::make_shared<node::NodeConfig>();
  std::shared_ptr<PeerManager> manager = std::make_shared<PeerManager>(
      config, nullptr, [this] { return t; }, [this] { return transport; });

  util::ShardedMap<std::string, PeerInfo>& peers() { return manager->peers(); }
  void add(PeerInfo info) { peers().insert_or_assign(info.node_id, std::move(info)); }
  PeerInfo get(const std::string& id) { return *peers().get(id); }
};

struct PeerDatabase {
  test_support::TempDir dir{"velta-peers", test_support::TempDir::Place::shm_if_writable};
  std::shared_ptr<storage::Store> store = open();

  std::shared_ptr<storage::Store> open() {
    static constexpr std::array<std::string_view, 2> families = {storage::DEFAULT_CF, storage::PEERS_CF};
    return storage::Store::open(dir.sub("db"), families).value();
  }
};

}  // namespace velta::network::testing
