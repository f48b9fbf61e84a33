#pragma once
// What the peer, sync and network reports read, each through a replaceable source (see
// ChainSources for the convention): the status sources (chain, peer registry, peer snapshot
// cache, wall clock), the API snapshot, the fabric's pending total, the adaptive block cap,
// the sync status check and the account store.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_snapshot.hpp"
#include "api/status_sources.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::storage {
class Database;
}

namespace velta::api {

// One account of the accounts family: its key and balance.
struct ListedAccount {
  std::string public_key;
  u128 balance = 0;
};

// The sync status document; the route answers it as it comes.
using SyncStatusCheck = std::function<runtime::Task<std::string>()>;

struct NetworkReportSources {
  using Scan = std::function<Result<std::vector<ListedAccount>>(std::uint64_t limit)>;

  StatusSources status = StatusSources::process();
  // The API snapshot; nothing while it is unavailable.
  std::function<std::optional<ApiSnapshot>()> snapshot;
  // Transactions waiting in the fabric; 0 while the ingress or the fabric does not exist.
  std::function<std::uint64_t()> pending_transactions;
  // The adaptive transaction cap last published (0: never), and a fresh computation of it.
  std::function<std::uint64_t()> published_tx_cap;
  std::function<std::uint64_t()> fresh_tx_cap;
  // The wall clock, for time stamps finer than seconds.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // The peer status check of the sync code.
  SyncStatusCheck sync_check;
  // The first `limit` decodable accounts of the accounts family in key order; runs on the
  // blocking pool.
  Scan scan_accounts;

  // The process-wide objects; the sync check is the lone-node check (lone_node_sync_check).
  static NetworkReportSources process();
};

}  // namespace velta::api
