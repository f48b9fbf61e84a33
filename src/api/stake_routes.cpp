#include "api/stake_routes.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "codec/compact.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/delegation_record.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "sync/slot_clock.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::string_view kDelegationPrefix = "deleg:";
constexpr std::string_view kActivationQueuePrefix = "q_act:";

std::uint64_t stake_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> stake_le8(ByteView value) {
  if (value.size() != 8) return std::nullopt;
  std::uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | value[static_cast<std::size_t>(i)];
  return out;
}

// The key as text, each ill-formed byte replaced by U+FFFD.
std::string stake_key_lossy(ByteView key) {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const std::size_t n = util::utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string stake_query_text(const std::map<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::uint64_t release_epoch_of(const staking::DelegationRecord& r) {
  return r.pending_deactivation != 0 ? stake_sum(r.last_update_epoch, 1) : 0;
}

// The four figures every delegation entry shows.
json delegation_figures(const staking::DelegationRecord& r) {
  return json{{"active_amount", r.active_amount},
              {"last_update_epoch", r.last_update_epoch},
              {"pending_activation", r.pending_activation},
              {"pending_deactivation", r.pending_deactivation}};
}

// The chain's current slot within 2 s, else the slot manager's, else 0.
runtime::Task<std::uint64_t> stake_route_slot(const ChainSources& chain, bool warn_on_timeout) {
  if (auto lock = chain.chain ? chain.chain() : nullptr) {
    auto waiting = lock->try_read_for(kStakeSlotLockWait);
    auto guard = co_await std::move(waiting);
    if (guard) co_return (*guard)->current_slot;
    if (warn_on_timeout) VLOG_WARN(kApiLogTarget, "[/api/stake/epoch] Read lock timed out, using cached slot");
  }
  co_return chain.runtime_slot ? chain.runtime_slot().value_or(0) : 0;
}

// Runs a store read on the blocking pool; a throwing read is logged under `handler` and
// answered as the server's unclaimed refusal (500).
template <class Read>
runtime::Task<http::Response> stake_blocking_reply(const char* handler, Read read) {
  std::optional<json> value;
  std::string failure;
  try {
    value = co_await runtime::run_blocking(std::move(read));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!value) {
    VLOG_ERROR(kApiLogTarget, "spawn_blocking panicked in {}: {}", handler, failure);
    co_return unhandled_rejection_reply();
  }
  co_return json_reply(*value);
}

json stake_cf_missing() { return json{{"error", "STAKE_CF not found"}}; }

}  // namespace

StakeRouteSources StakeRouteSources::process() {
  StakeRouteSources s;
  s.chain = ChainSources::process();
  s.database = [] { return storage::global_database(); };
  s.genesis_validators = [] { return genesis::embedded_genesis_manifest()->validators; };
  return s;
}

json stake_validator_info(const storage::Database& database, const std::string& validator, std::uint64_t epoch,
                          std::uint64_t slot) {
  storage::Store& db = database.db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return stake_cf_missing();
  std::uint64_t total = 0;
  auto stored = db.get(cf, storage::as_bytes(std::string(storage::STAKE_TOTAL_PREFIX) + validator));
  if (stored && stored->has_value()) total = stake_le8(**stored).value_or(0);

  std::uint64_t incoming = 0;
  std::optional<std::uint64_t> activation_epoch;
  const std::string suffix = ":" + validator;
  storage::Cursor c = db.cursor(cf);
  for (c.seek(storage::as_bytes(kActivationQueuePrefix)); c.valid(); c.next()) {
    const std::string key = stake_key_lossy(c.key());
    if (!key.starts_with(kActivationQueuePrefix)) break;
    const std::optional<std::uint64_t> amount = stake_le8(c.value());
    if (!key.ends_with(suffix) || !amount) continue;
    incoming = stake_sum(incoming, *amount);
    if (activation_epoch) continue;
    const std::size_t first = key.find(':');
    const std::size_t second = key.find(':', first + 1);
    activation_epoch = parse_query_u64(std::string_view(key).substr(first + 1, second - first - 1));
  }
  return json{{"activation_epoch", activation_epoch ? json(*activation_epoch) : json(nullptr)},
              {"current_epoch", epoch},
              {"current_slot", slot},
              {"pending_incoming", incoming},
              {"total_stake", total},
              {"validator", validator}};
}

json stake_delegator_info(const storage::Database& database, const std::string& validator,
                          const std::string& delegator, std::uint64_t epoch, std::uint64_t slot) {
  storage::Store& db = database.db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return stake_cf_missing();
  if (!validator.empty()) {
    auto stored = db.get(cf, storage::as_bytes(fmt::format("{}{}:{}", kDelegationPrefix, delegator, validator)));
    if (!stored) return json{{"error", fmt::format("db error: {}", stored.error())}};
    if (!stored->has_value()) {
      return json{{"active_amount", 0},         {"delegator", delegator},       {"message", "no delegation found"},
                  {"pending_activation", 0},    {"pending_deactivation", 0},    {"validator", validator}};
    }
    auto record = codec::compact_decode<staking::DelegationRecord>(**stored);
    json reply{{"current_epoch", epoch}, {"current_slot", slot}, {"delegator", delegator}, {"validator", validator}};
    if (!record) {
      VLOG_WARN(kApiLogTarget, "⚠️ Corrupt deleg record in API for {}:{}, returning zeros",
                util::char_prefix(delegator, 8), util::char_prefix(validator, 8));
      reply.update(json{{"active_amount", 0}, {"last_update_epoch", 0}, {"pending_activation", 0},
                        {"pending_deactivation", 0}, {"release_epoch", 0}, {"withdrawable", 0},
                        {"note", "corrupt record detected, will be repaired on restart"}});
      return reply;
    }
    reply.update(delegation_figures(*record));
    reply.update(json{{"release_epoch", release_epoch_of(*record)},
                      {"withdrawable", record->withdrawable}});
    return reply;
  }

  const std::string prefix = fmt::format("{}{}:", kDelegationPrefix, delegator);
  json entries = json::array();
  std::uint64_t active = 0, activating = 0, deactivating = 0, withdrawable = 0;
  storage::Cursor c = db.cursor(cf);
  for (c.seek(storage::as_bytes(prefix)); c.valid(); c.next()) {
    const std::string key = stake_key_lossy(c.key());
    if (!key.starts_with(prefix)) break;
    auto record = codec::compact_decode<staking::DelegationRecord>(c.value());
    if (!record) continue;
    json entry = delegation_figures(*record);
    entry.update(json{{"release_epoch", release_epoch_of(*record)},
                      {"validator", key.substr(prefix.size())},
                      {"withdrawable", record->withdrawable}});
    entries.push_back(std::move(entry));
    active = stake_sum(active, record->active_amount);
    activating = stake_sum(activating, record->pending_activation);
    deactivating = stake_sum(deactivating, record->pending_deactivation);
    withdrawable = stake_sum(withdrawable, record->withdrawable);
  }
  const bool any = !entries.empty();
  return json{{"active_amount", active},          {"current_epoch", epoch},
              {"current_slot", slot},             {"delegations", std::move(entries)},
              {"delegator", delegator},           {"message", any ? "ok" : "no delegation found"},
              {"pending_activation", activating}, {"pending_deactivation", deactivating},
              {"total_delegated", active},        {"validator", ""},
              {"withdrawable", withdrawable}};
}

json stake_delegations(const storage::Database& database, const std::string& delegator) {
  storage::Store& db = database.db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return stake_cf_missing();
  const std::string prefix = fmt::format("{}{}:", kDelegationPrefix, delegator);
  json entries = json::array();
  storage::Cursor c = db.cursor(cf);
  for (c.seek(storage::as_bytes(prefix)); c.valid(); c.next()) {
    const ByteView key = c.key();
    if (key.size() < prefix.size() || std::string_view(reinterpret_cast<const char*>(key.data()), prefix.size()) != prefix) break;
    if (!util::is_valid_utf8(key)) continue;
    auto record = codec::compact_decode<staking::DelegationRecord>(c.value());
    if (!record) continue;
    json entry = delegation_figures(*record);
    entry["validator"] = std::string(c.key_text().substr(prefix.size()));
    entries.push_back(std::move(entry));
  }
  const std::size_t count = entries.size();
  return json{{"count", count}, {"delegations", std::move(entries)}, {"delegator", delegator}};
}

json stake_validator_totals(const storage::Database& database,
                            const std::vector<genesis::GenesisValidator>& genesis_validators) {
  storage::Store& db = database.db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return stake_cf_missing();
  const std::string_view prefix = storage::STAKE_TOTAL_PREFIX;
  json entries = json::array();
  std::set<std::string> listed;
  storage::Cursor c = db.cursor(cf);
  for (c.seek(storage::as_bytes(prefix)); c.valid(); c.next()) {
    const std::string_view key = c.key_text();
    if (!key.starts_with(prefix)) break;
    const std::optional<std::uint64_t> total = stake_le8(c.value());
    if (!total || !util::is_valid_utf8(key)) continue;
    std::string validator(key.substr(prefix.size()));
    listed.insert(validator);
    entries.push_back(json{{"total_active_stake", *total}, {"validator", std::move(validator)}});
  }
  for (const auto& g : genesis_validators) {
    if (!listed.insert(g.pubkey).second) continue;
    entries.push_back(json{{"source", "genesis"}, {"total_active_stake", g.stake}, {"validator", g.pubkey}});
  }
  const std::size_t count = entries.size();
  return json{{"count", count}, {"validators", std::move(entries)}};
}

runtime::Task<http::Response> handle_stake_info(StakeRouteSources sources, std::string query) {
  const auto values = decode_query_map(query);
  const std::string delegator = stake_query_text(values, "delegator");
  const std::string validator = stake_query_text(values, "validator");
  if (delegator.empty() && validator.empty()) {
    co_return json_reply(json{{"error", "delegator and/or validator query params required"}}, 400);
  }
  const std::uint64_t slot = co_await stake_route_slot(sources.chain, false);
  const std::uint64_t epoch = slot / sync::slots_per_epoch();
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  if (!db) co_return json_reply(stake_cf_missing());
  if (!delegator.empty()) {
    auto read = [db, validator, delegator, epoch, slot] {
      return stake_delegator_info(*db, validator, delegator, epoch, slot);
    };
    co_return co_await stake_blocking_reply("handle_stake_info", std::move(read));
  }
  auto read = [db, validator, epoch, slot] { return stake_validator_info(*db, validator, epoch, slot); };
  co_return co_await stake_blocking_reply("handle_stake_info (validator-only)", std::move(read));
}

runtime::Task<http::Response> handle_stake_delegations(StakeRouteSources sources, std::string query) {
  const std::string delegator = stake_query_text(decode_query_map(query), "delegator");
  if (delegator.empty()) co_return json_reply(json{{"error", "delegator query param required"}}, 400);
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  if (!db) co_return json_reply(stake_cf_missing());
  auto read = [db, delegator] { return stake_delegations(*db, delegator); };
  co_return co_await stake_blocking_reply("handle_stake_delegations", std::move(read));
}

runtime::Task<http::Response> handle_stake_validators(StakeRouteSources sources) {
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  if (!db) co_return json_reply(stake_cf_missing());
  auto genesis_validators =
      sources.genesis_validators ? sources.genesis_validators() : std::vector<genesis::GenesisValidator>();
  auto read = [db, list = std::move(genesis_validators)] { return stake_validator_totals(*db, list); };
  co_return co_await stake_blocking_reply("handle_stake_validators", std::move(read));
}

runtime::Task<http::Response> handle_stake_epoch(StakeRouteSources sources) {
  const std::uint64_t slot = co_await stake_route_slot(sources.chain, true);
  const std::uint64_t length = sync::slots_per_epoch();
  const std::uint64_t epoch = slot / length;
  const std::uint64_t in_epoch = slot - epoch * length;
  co_return json_reply(json{{"activation_delay_epochs", 1},
                            {"current_epoch", epoch},
                            {"current_slot", slot},
                            {"deactivation_delay_epochs", 1},
                            {"epoch_length", length},
                            {"slot_in_epoch", in_epoch},
                            {"slots_remaining_in_epoch", length - in_epoch}});
}

void add_stake_route_handlers(std::map<std::string, http::Handler>& handlers, StakeRouteSources sources) {
  handlers.try_emplace("GET /api/stake/info", [sources](const http::Request& request, const http::PathParams&) {
    return handle_stake_info(sources, request.query);
  });
  handlers.try_emplace("GET /api/stake/delegations", [sources](const http::Request& request, const http::PathParams&) {
    return handle_stake_delegations(sources, request.query);
  });
  handlers.try_emplace("GET /api/stake/validators", [sources](const http::Request&, const http::PathParams&) {
    return handle_stake_validators(sources);
  });
  handlers.try_emplace("GET /api/stake/epoch", [sources](const http::Request&, const http::PathParams&) {
    return handle_stake_epoch(sources);
  });
}

}  // namespace velta::api
