#include "api/validator_routes.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "node/node_id.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "sync/slot_clock.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::uint64_t kListedGenesisStake = 100'000'000'000;

std::string validator_identity_text(const staking::ValidatorInfo& v) {
  return util::base58_encode(ByteView(v.public_key.data(), v.public_key.size()));
}

json listed_validator(const std::string& key, bool online, std::uint64_t last_seen, std::uint32_t slash_count,
                      std::uint64_t stake) {
  return json{{"id", key},
              {"is_validator", true},
              {"last_seen", last_seen},
              {"online", online},
              {"pubkey", key},
              {"slash_count", slash_count},
              {"stake", std::to_string(stake)},
              {"stake_weight", stake},
              {"status", online ? "active" : "inactive"},
              {"validator_id", key}};
}

// The fields of a stored vote-account record; only `credits` is used.
struct StoredVoteRecord {
  std::string node_pubkey, authorized_voter, authorized_withdrawer;
  std::uint8_t commission = 0;
  std::uint64_t credits = 0, activation_epoch = 0;
  bool is_active = false;
};

void vote_record_no_write(velta::json::Writer&, const StoredVoteRecord&) {}

using velta::json::Presence;
using velta::json::Reader;
const velta::json::RecordTable<StoredVoteRecord, 7> kStoredVoteRecordTable{
    "VoteAccount",
    {{
        {"node_pubkey", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) { return velta::json::assign(v.node_pubkey, velta::json::read_text(r)); },
         vote_record_no_write},
        {"authorized_voter", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) { return velta::json::assign(v.authorized_voter, velta::json::read_text(r)); },
         vote_record_no_write},
        {"authorized_withdrawer", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) {
           return velta::json::assign(v.authorized_withdrawer, velta::json::read_text(r));
         },
         vote_record_no_write},
        {"commission", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) { return velta::json::assign(v.commission, velta::json::read_u8(r)); },
         vote_record_no_write},
        {"credits", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) { return velta::json::assign(v.credits, velta::json::read_u64(r)); },
         vote_record_no_write},
        {"activation_epoch", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) { return velta::json::assign(v.activation_epoch, velta::json::read_u64(r)); },
         vote_record_no_write},
        {"is_active", Presence::Required,
         [](Reader& r, StoredVoteRecord& v) { return velta::json::assign(v.is_active, velta::json::read_bool(r)); },
         vote_record_no_write},
    }}};

ojson vote_account_value(const quellon::VoteAccount& a) {
  ojson votes = ojson::array();
  for (const auto& v : a.votes) {
    ojson vote = ojson::object();
    vote["slots"] = v.slots;
    vote["hash"] = v.hash;
    vote["timestamp"] = v.timestamp ? ojson(*v.timestamp) : ojson(nullptr);
    votes.push_back(std::move(vote));
  }
  ojson out = ojson::object();
  out["node_pubkey"] = a.node_pubkey;
  out["authorized_voter"] = a.authorized_voter;
  out["authorized_withdrawer"] = a.authorized_withdrawer;
  out["commission"] = a.commission;
  out["root_slot"] = a.root_slot ? ojson(*a.root_slot) : ojson(nullptr);
  out["credits"] = a.credits;
  out["last_timestamp"] = a.last_timestamp;
  out["votes"] = std::move(votes);
  return out;
}

}  // namespace

ValidatorRouteSources ValidatorRouteSources::process() {
  ValidatorRouteSources s;
  s.validator_set = []() -> validator::SharedSetLock {
    auto manager = validator::get_validator_set_manager();
    return manager ? manager->cached_set : nullptr;
  };
  s.database = [] { return storage::global_database(); };
  s.genesis_validators = [] { return genesis::embedded_genesis_manifest()->validators; };
  s.node_id = [] { return node::get_node_id(); };
  s.steady_now = [] { return std::chrono::steady_clock::now(); };
  return s;
}

runtime::Task<http::Response> handle_network_validators(ValidatorRouteSources sources) {
  json validators = json::array();
  if (validator::SharedSetLock lock = sources.validator_set ? sources.validator_set() : nullptr) {
    validator::ValidatorSet set;
    {
      auto reading = lock->read();
      auto guard = co_await std::move(reading);
      set = *guard;
    }
    VLOG_INFO(kApiLogTarget, "API: Retrieved {} validators from Vornic manager", set.validators.size());
    const auto now = sources.steady_now ? sources.steady_now() : std::chrono::steady_clock::now();
    for (const auto& v : set.validators) {
      std::uint64_t seen = 0;
      if (v.last_seen && *v.last_seen < now) {
        seen = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *v.last_seen).count());
      }
      validators.push_back(listed_validator(validator_identity_text(v), v.is_online, seen, v.slash_count, v.stake));
    }
  } else {
    VLOG_WARN(kApiLogTarget, "⚠️ No Vornic validator manager found, using genesis validators");
    const auto genesis_validators =
        sources.genesis_validators ? sources.genesis_validators() : std::vector<genesis::GenesisValidator>();
    for (const auto& g : genesis_validators) validators.push_back(listed_validator(g.pubkey, true, 0, 0, kListedGenesisStake));
  }
  const std::string node_id = sources.node_id ? sources.node_id() : std::string();
  const bool listed = std::any_of(validators.begin(), validators.end(),
                                  [&](const json& v) { return v["pubkey"] == node_id; });
  if (!listed) {
    validators.push_back(listed_validator(node_id, true, 0, 0, kListedGenesisStake));
    VLOG_INFO(kApiLogTarget, "🔧 API: Added self-node {} to validator list", node_id);
  }
  const std::uint64_t total = validators.size();
  const std::uint64_t active = static_cast<std::uint64_t>(
      std::count_if(validators.begin(), validators.end(), [](const json& v) { return v["status"] == "active"; }));
  const std::uint64_t threshold = 2 * total / 3 + 1;
  const double rate = total == 0 ? 100.0 : static_cast<double>(active) / static_cast<double>(total) * 100.0;
  const char* resilience = active == 0 ? "low" : active <= 2 ? "medium" : "high";
  co_return json_reply(json{
      {"consensus_info",
       {{"algorithm", "Vornic BFT"},
        {"current_participation", active},
        {"participation_rate", rate},
        {"required_for_consensus", threshold}}},
      {"network_status",
       {{"can_reach_consensus", total == 0 || active > 2 * total / 3}, {"network_resilience", resilience}}},
      {"validator_summary",
       {{"active_validators", active},
        {"consensus_threshold", threshold},
        {"inactive_validators", total - active},
        {"network_health", active == 0 ? "standalone" : "healthy"},
        {"total_validators", total}}},
      {"validators", std::move(validators)}});
}

std::optional<std::uint64_t> vote_record_credits(std::string_view text) {
  auto record = velta::json::read_whole_text(
      text, [](Reader& r) { return velta::json::read_record(r, kStoredVoteRecordTable); });
  if (!record) return std::nullopt;
  return record->credits;
}

runtime::Task<http::Response> handle_validators_info(ValidatorRouteSources sources) {
  validator::SharedSetLock lock = sources.validator_set ? sources.validator_set() : nullptr;
  if (!lock) lock = std::make_shared<validator::SetLock>();
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  // The set stays read-locked until the reply is built.
  auto reading = lock->read();
  auto guard = co_await std::move(reading);
  const validator::ValidatorSet& set = *guard;
  const std::uint64_t length = sync::slots_per_epoch();
  const std::uint64_t base = set.epoch > std::numeric_limits<std::uint64_t>::max() / length
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : set.epoch * length;
  const std::uint64_t last_vote = base >= 1 ? base - 1 : 0;
  const std::uint64_t root_slot = base >= 64 ? base - 64 : 0;
  std::vector<std::string> identities;
  for (const auto& v : set.validators) identities.push_back(validator_identity_text(v));
  auto read_credits = [db, identities] {
    std::vector<std::uint64_t> credits(identities.size(), 0);
    if (!db) return credits;
    storage::Store& store = db->db();
    storage::ColumnFamily cf = store.cf(storage::DEFAULT_CF);
    for (std::size_t i = 0; i < identities.size() && cf; ++i) {
      auto value = store.get(cf, storage::as_bytes("vote_account:" + identities[i]));
      if (!value || !value->has_value()) continue;
      const Bytes& bytes = **value;
      credits[i] = vote_record_credits(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).value_or(0);
    }
    return credits;
  };
  const std::vector<std::uint64_t> credits = co_await runtime::run_blocking(std::move(read_credits));
  json current = json::array();
  for (std::size_t i = 0; i < set.validators.size(); ++i) {
    const std::uint64_t stake = set.validators[i].stake;
    current.push_back(json{{"activated_stake", stake},
                           {"commission", 5},
                           {"credits", credits[i]},
                           {"epoch_credits", json::array({json::array({set.epoch, credits[i], 0})})},
                           {"epoch_vote_account", true},
                           {"identity", identities[i]},
                           {"last_vote", last_vote},
                           {"root_slot", root_slot},
                           {"stake", stake}});
  }
  const std::size_t count = current.size();
  co_return json_reply(json{{"current", std::move(current)},
                            {"delinquent", json::array()},
                            {"total_active_stake", set.total_stake},
                            {"validator_count", count}});
}

std::vector<quellon::VoteAccount> read_vote_accounts(const storage::Database& database) {
  std::vector<quellon::VoteAccount> out;
  storage::Store& db = database.db();
  storage::ColumnFamily cf = db.cf(storage::VOTE_ACCOUNTS_CF);
  if (!cf) {
    VLOG_WARN(kApiLogTarget, "API: Vote Accounts CF not found");
    return out;
  }
  storage::Cursor c = db.cursor(cf);
  for (c.seek_to_first(); c.valid(); c.next()) {
    auto stored = codec::compact_decode<quellon::ProgramAccount>(c.value());
    if (!stored) continue;
    auto account = quellon::vote_account_of(*stored);
    if (account) out.push_back(std::move(*account));
  }
  return out;
}

runtime::Task<http::Response> handle_vote_accounts(ValidatorRouteSources sources, std::string method) {
  if (method != "GET") {
    co_return http::standard_rejection_reply(http::Rejection{http::RejectionKind::method_not_allowed, {}, {}});
  }
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  std::vector<quellon::VoteAccount> accounts;
  if (db) {
    auto read = [db] { return read_vote_accounts(*db); };
    try {
      accounts = co_await runtime::run_blocking(std::move(read));
    } catch (const std::exception& e) {
      VLOG_ERROR(kApiLogTarget, "spawn_blocking panicked in handle_vote_accounts: {}", e.what());
      co_return unhandled_rejection_reply();
    }
  }
  ojson list = ojson::array();
  for (const auto& a : accounts) list.push_back(vote_account_value(a));
  co_return http::Response::json(list.dump());
}

void add_validator_route_handlers(std::map<std::string, http::Handler>& handlers, ValidatorRouteSources sources) {
  handlers.try_emplace("GET /ledger/validators", [sources](const http::Request&, const http::PathParams&) {
    return handle_network_validators(sources);
  });
  handlers.try_emplace("GET /validators/info", [sources](const http::Request&, const http::PathParams&) {
    return handle_validators_info(sources);
  });
  handlers.try_emplace("ANY /vote_accounts", [sources](const http::Request& request, const http::PathParams&) {
    return handle_vote_accounts(sources, request.method);
  });
}

}  // namespace velta::api
