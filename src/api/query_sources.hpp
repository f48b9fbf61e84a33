#pragma once
// The process-wide objects the block, account and transaction query routes read, each reached
// through a replaceable source so that a test can give its own. An empty source, or one that
// yields nothing, means the object does not exist (yet).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "api/api_snapshot.hpp"
#include "api/chain_sources.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::api {

struct QuerySources {
  ChainSources chain;
  // The status snapshot; nothing while it is unavailable.
  std::function<std::optional<ApiSnapshot>()> snapshot;
  std::function<std::shared_ptr<storage::Database>()> database;  // GLOBAL_DATABASE
  std::function<std::shared_ptr<storage::DaridArozer>()> ledger;  // the ledger object
  std::function<storage::ProposedBlocks*()> proposed;               // PROPOSED_BLOCKS
  // The finality code's local finalized marker (0 until it keeps one).
  std::function<std::uint64_t()> local_finalized_marker;
  // The account store's latest slot, or its error text.
  std::function<Result<std::uint64_t>()> latest_slot;
  // The account store's balance of an account at a slot, or its error text.
  std::function<runtime::Task<Result<u128>>(std::string address, std::uint64_t slot)> account_balance;
  // The account file of a slot for the account route's indexed read, opened read-only.
  std::function<std::string(std::uint64_t slot)> appendvec_path;

  static QuerySources process();
};

}  // namespace velta::api
