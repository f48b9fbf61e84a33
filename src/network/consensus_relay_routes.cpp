#include "network/consensus_relay_routes.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "blockchain/block_json.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/block_structure.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "blockchain/stored_block.hpp"
#include "codec/compact.hpp"
#include "metrics/metrics.hpp"
#include "network/http_relay.hpp"
#include "network/http_relay_body.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/sync.hpp"
#include "sync/slot_manager.hpp"
#include "transaction/signature.hpp"
#include "transaction/transaction_json.hpp"
#include "tx_fabric/batch_signature.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/quic_tx_intake.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/self_vote_persistence.hpp"

namespace velta::network {
namespace {

using relay_json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRelayRoutesTarget = "velta_blockchain::production_apis";
constexpr auto kDefaultVoteLockWait = std::chrono::milliseconds(8'000);
constexpr auto kMinVoteLockWait = std::chrono::milliseconds(500);
constexpr auto kConsensusStateReadTimeout = std::chrono::milliseconds(500);
constexpr auto kMaterializationReadTimeout = std::chrono::seconds(2);

http::Response relay_reply(const relay_json& body, std::uint16_t status) { return http::Response::json(body.dump(), status); }

relay_json relay_error(std::string message) { return relay_json{{"status", "error"}, {"message", std::move(message)}}; }

std::string relay_prefix12(std::string_view text) { return std::string(text.substr(0, 12)); }

// Digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> relay_parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view relay_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

const char* admission_name(vornic::VoteAdmission outcome) {
  switch (outcome) {
    case vornic::VoteAdmission::Accepted: return "Recorded";
    case vornic::VoteAdmission::Duplicate: return "Duplicate";
    case vornic::VoteAdmission::NotInCommittee: return "NotInCommittee";
    case vornic::VoteAdmission::AncientDropped: return "AncientDropped";
  }
  return "Recorded";
}

bool text_mentions_duplicate(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return lower.find("duplicate") != std::string::npos;
}

// The query value of `key`, percent-decoded ('+' stays '+').
std::optional<std::string> relay_query_value(std::string_view query, std::string_view key) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '%' && i + 2 < in.size()) {
        unsigned v = 0;
        if (std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16).ec == std::errc()) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
      out.push_back(in[i]);
    }
    return out;
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == key) return decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

runtime::Task<Status> relay_submit_to_ingress(transaction::Transaction tx) {
  auto ingress = tx_fabric::ingress_handle();
  if (!ingress) co_return Err(std::string("internal error - persistence unavailable"));
  auto submitting = ingress->submit_transaction(std::move(tx), tx_fabric::SubmitOptions{});
  auto admitted = co_await std::move(submitting);
  if (admitted) co_return Status{};
  std::string text = admitted.error().text;
  if (admitted.error().kind == tx_fabric::AdmissionError::Kind::Duplicate && !text_mentions_duplicate(text)) {
    text = "duplicate transaction: " + text;
  }
  co_return Err(std::move(text));
}

bool relay_tx_is_evm(const transaction::Transaction& tx) {
  return tx.transaction_type == transaction::TransactionType::EvmTransfer ||
         tx.transaction_type == transaction::TransactionType::EvmContract;
}

// The signature check of one relayed transaction; EVM-typed ones by the ingress's EVM check.
Status relay_check_transaction(const transaction::Transaction& tx, std::uint64_t slot) {
  if (relay_tx_is_evm(tx)) return tx_fabric::verify_evm_wrapper(tx);
  return transaction::verify_native_signature(tx, tx_fabric::compact_signing_active(slot));
}

// The four counts of a batch.
struct BatchCounts {
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
  std::uint64_t invalid_signature = 0;
  relay_json to_json() const {
    return relay_json{{"status", "ok"},
                      {"accepted", accepted},
                      {"duplicates", duplicates},
                      {"rejected", rejected},
                      {"invalid_signature", invalid_signature}};
  }
};

// Submits `txs` chunk by chunk, the submissions of one chunk at the same time.
runtime::Task<void> relay_submit_chunks(std::vector<transaction::Transaction> txs, const ConsensusRelayServices& s,
                                        BatchCounts& counts) {
  for (std::size_t start = 0; start < txs.size(); start += kRelaySubmitChunk) {
    const std::size_t end = std::min(txs.size(), start + kRelaySubmitChunk);
    std::vector<std::optional<Status>> outcomes(end - start);
    auto ex = co_await boost::asio::this_coro::executor;
    using SpawnOp = decltype(boost::asio::co_spawn(ex, std::declval<runtime::Task<void>>(), boost::asio::deferred));
    std::vector<SpawnOp> ops;
    for (std::size_t i = start; i < end; ++i) {
      auto one = [](const ConsensusRelayServices* services, transaction::Transaction tx,
                    std::optional<Status>* out) -> runtime::Task<void> {
        auto submitting = services->submit_transaction(std::move(tx));
        out->emplace(co_await std::move(submitting));
      };
      ops.push_back(boost::asio::co_spawn(ex, one(&s, txs[i], &outcomes[i - start]), boost::asio::deferred));
    }
    auto waiting = boost::asio::experimental::make_parallel_group(std::move(ops))
                       .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)co_await std::move(waiting);
    for (auto& outcome : outcomes) {
      if (outcome && *outcome) {
        ++counts.accepted;
      } else if (outcome && text_mentions_duplicate(outcome->error())) {
        ++counts.duplicates;
      } else {
        ++counts.rejected;
      }
    }
  }
}

}  // namespace

ConsensusRelayServices with_node_relay_defaults(ConsensusRelayServices s) {
  if (!s.engine) s.engine = [] { return vornic::global_vornic_engine(); };
  if (!s.admit_vote) {
    s.admit_vote = [](vornic::VornicBft& engine, vornic::SignedVote vote) {
      return vornic::process_vote(engine, std::move(vote), std::string(vornic::kVoteRelaySource));
    };
  }
  if (!s.latest_chain_slot) s.latest_chain_slot = [] { return metrics::metric_cells().local_latest_slot.load(); };
  if (!s.finalized_slot) s.finalized_slot = [] { return metrics::metric_cells().finalized_slot.load(); };
  if (!s.ancient_margin) s.ancient_margin = [] { return blockchain::ancient_margin_slots(); };
  if (!s.relay_vote_onward) s.relay_vote_onward = [](vornic::VoteMessage v) { relay_forwarded_vote_over_http(std::move(v)); };
  if (!s.relay_block_onward) s.relay_block_onward = [](blockchain::Block b) { relay_block_over_http(std::move(b)); };
  if (!s.chain) s.chain = [] { return blockchain::global_blockchain_state(); };
  if (!s.handle_proposed_block) {
    s.handle_proposed_block = [](blockchain::Block, std::string) -> runtime::Task<Status> {
      co_return Err(std::string("proposed-block intake is not available"));
    };
  }
  if (!s.submit_transaction) s.submit_transaction = relay_submit_to_ingress;
  if (!s.submit_transaction_batch) {
    s.submit_transaction_batch = [](std::vector<transaction::Transaction> txs) {
      return tx_fabric::submit_transaction_batch(std::move(txs), kRelayBatchMax, kRelayBatchAdmissionConcurrency,
                                                 transaction::TxOrigin::Network);
    };
  }
  if (!s.current_slot) {
    s.current_slot = [] {
      auto manager = sync::global_slot_manager();
      return manager ? manager->current_slot() : std::uint64_t{0};
    };
  }
  return s;
}

std::chrono::milliseconds vote_relay_lock_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultVoteLockWait;
  const auto value = relay_parse_unsigned(relay_trim(*text));
  if (!value || *value < static_cast<std::uint64_t>(kMinVoteLockWait.count())) return kDefaultVoteLockWait;
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000)) {
    return std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

std::uint64_t recent_votes_limit(const std::optional<std::string>& text) {
  if (!text) return kRecentVotesDefaultLimit;
  const auto value = relay_parse_unsigned(*text);
  if (!value) return kRecentVotesDefaultLimit;
  return std::clamp<std::uint64_t>(*value, 1, kRecentVotesMaxLimit);
}

std::uint64_t recent_votes_quorum_threshold(std::uint64_t total_stake) {
  const unsigned __int128 t = (static_cast<unsigned __int128>(total_stake) * 2 + 2) / 3;
  return static_cast<std::uint64_t>(t);
}

runtime::Task<http::Response> handle_vote_relay(vornic::VoteMessage message, const ConsensusRelayServices& s) {
  if (!vornic::vote_message_signature_valid(message)) co_return relay_reply(relay_error("invalid vote signature"), 400);
  auto converted = vornic::signed_vote_from_vote_message(message);
  if (!converted) co_return relay_reply(relay_error(converted.error()), 400);
  const std::uint64_t slot = converted->unverified().slot;
  const std::string validator = message.validator_pubkey;

  const auto cutoff = blockchain::ancient_cutoff_for(s.latest_chain_slot(), s.finalized_slot(), s.ancient_margin());
  if (cutoff && slot < *cutoff) {
    VLOG_THROTTLED_SUFFIX(util::log::Level::debug, kRelayRoutesTarget, "ancient_vote_relay_gate", 5s,
                          "[throttled] 🛡️ [ANCIENT GATE] Dropping relayed vote slot={} from {} — below finality cutoff {}{}",
                          slot, relay_prefix12(validator), *cutoff);
    co_return relay_reply({{"status", "ok"}, {"slot", slot}, {"validator", validator}, {"outcome", "AncientDropped"}}, 200);
  }
  // The signature is checked again on the typed vote before anything is relayed or admitted.
  auto verified = std::move(*converted).verify();
  if (!verified) co_return relay_reply(relay_error(verified.error()), 400);

  s.relay_vote_onward(message);

  const auto wait = vote_relay_lock_timeout(util::env_text("VELTA_VOTE_RELAY_LOCK_TIMEOUT_MS"));
  const vornic::EngineHandle engine = s.engine();
  if (!engine) co_return relay_reply(relay_error("timed out reading consensus state"), 503);
  auto locking = runtime::read_lock_with_timeout(*engine, wait);
  auto guard = co_await std::move(locking);
  if (!guard) co_return relay_reply(relay_error("timed out reading consensus state"), 503);
  auto admitting = s.admit_vote(const_cast<vornic::VornicBft&>(**guard), std::move(*verified));
  auto admitted = co_await std::move(admitting);
  guard.reset();
  if (!admitted) {
    co_return relay_reply({{"status", "error"}, {"slot", slot}, {"validator", validator}, {"message", admitted.error()}}, 400);
  }
  co_return relay_reply(
      {{"status", "ok"}, {"slot", slot}, {"validator", validator}, {"outcome", admission_name(*admitted)}}, 200);
}

runtime::Task<http::Response> handle_recent_votes(std::optional<std::string> limit_text, const ConsensusRelayServices& s) {
  const std::uint64_t limit = recent_votes_limit(limit_text);
  const vornic::EngineHandle engine = s.engine();
  if (!engine) co_return relay_reply(relay_error("timed out reading consensus state"), 503);
  auto locking = runtime::read_lock_with_timeout(*engine, kConsensusStateReadTimeout);
  auto guard = co_await std::move(locking);
  if (!guard) co_return relay_reply(relay_error("timed out reading consensus state"), 503);
  vornic::VornicBft& bft = const_cast<vornic::VornicBft&>(**guard);

  std::vector<staking::ValidatorInfo> validators;
  std::uint64_t total_stake = 0;
  if (bft.validator_set) {
    {
      auto set = co_await bft.validator_set->read();
      validators = set->validators;
    }
    auto set = co_await bft.validator_set->read();
    total_stake = set->total_stake;
  }
  const std::uint64_t threshold = recent_votes_quorum_threshold(total_stake);
  const std::string local =
      bft.own_validator_key ? util::base58_encode(ByteView(bft.own_validator_key->public_key.data(), 32)) : std::string();
  std::uint64_t last_vote_slot = 0;
  {
    auto tower = co_await bft.tower.read();
    last_vote_slot = tower->last_vote_slot;
  }
  relay_json registered = relay_json::array();
  relay_json observers = relay_json::array();
  std::map<std::string, std::uint64_t> stake_of;
  for (const auto& v : validators) {
    const std::string id = util::base58_encode(ByteView(v.public_key.data(), v.public_key.size()));
    if (v.stake != 0) {
      registered.push_back({{"identity", id}, {"stake", v.stake}});
      stake_of[id] = v.stake;
    } else {
      observers.push_back({{"identity", id}, {"stake", 0}});
    }
  }
  auto pool = co_await bft.vote_pool.read();
  std::vector<std::uint64_t> slots;
  for (const auto& [slot, votes] : *pool) slots.push_back(slot);
  std::sort(slots.rbegin(), slots.rend());
  if (slots.size() > limit) slots.resize(limit);
  relay_json recent = relay_json::array();
  for (const std::uint64_t slot : slots) {
    std::vector<std::string> signers;
    std::set<std::string> seen;
    std::uint64_t signed_stake = 0;
    for (const auto& vote : pool->at(slot)) {
      std::string id = util::base58_encode(ByteView(vote.validator.data(), vote.validator.size()));
      if (!seen.insert(id).second) continue;
      const auto it = stake_of.find(id);
      const std::uint64_t add = it == stake_of.end() ? 0 : it->second;
      signed_stake = signed_stake > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                                     : signed_stake + add;
      signers.push_back(std::move(id));
    }
    std::vector<std::string> missing;
    for (const auto& [id, stake] : stake_of) {
      if (!seen.count(id)) missing.push_back(id);
    }
    recent.push_back({{"slot", slot},
                      {"signers", signers},
                      {"signer_count", signers.size()},
                      {"signed_stake", signed_stake},
                      {"quorum_reached", signed_stake >= threshold},
                      {"missing_registered_validators", missing},
                      {"has_all_registered_validators", missing.empty()}});
  }
  relay_json reply{{"status", "ok"},
                   {"local_validator", local},
                   {"last_vote_slot", last_vote_slot},
                   {"total_stake", total_stake},
                   {"quorum_threshold", threshold},
                   {"registered_validator_count", registered.size()},
                   {"registered_validators", std::move(registered)},
                   {"observer_or_zero_stake_validators", std::move(observers)},
                   {"vote_pool_slot_count", pool->size()},
                   {"recent", std::move(recent)}};
  co_return relay_reply(reply, 200);
}

runtime::Task<http::Response> handle_relayed_block(blockchain::Block block, const ConsensusRelayServices& s) {
  if (!blockchain::block_has_materialized_body(block)) {
    co_return relay_reply(relay_error("proposal body is not materialized"), 400);
  }
  if (auto structure = blockchain::validate_block_structure(block); !structure) {
    co_return relay_reply(relay_error("invalid block proposal: " + structure.error()), 400);
  }
  const std::uint64_t slot = block.slot;
  const std::string hash = block.hash;
  auto intake = s.handle_proposed_block(block, std::string(kHttpBlockRelaySource));
  const Status taken = co_await std::move(intake);
  if (!taken) {
    VLOG_WARN(kRelayRoutesTarget, "[HTTP BLOCK RELAY] rejected slot={} hash={}: {}", slot, relay_prefix12(hash),
              taken.error());
    co_return relay_reply({{"status", "error"}, {"message", taken.error()}, {"slot", slot}, {"hash", hash}}, 422);
  }
  bool materialized = false;
  if (auto chain = s.chain()) {
    auto locking = runtime::read_lock_with_timeout(*chain, kMaterializationReadTimeout);
    auto guard = co_await std::move(locking);
    if (guard) {
      const blockchain::Blockchain& state = **guard;
      materialized = state.block_index_by_hash().count(hash) != 0 ||
                     std::any_of(state.chain.begin(), state.chain.end(), [&](const blockchain::Block& b) { return b.hash == hash; });
    }
  }
  if (!materialized) co_return relay_reply({{"status", "staged"}, {"slot", slot}, {"hash", hash}}, 202);
  s.relay_block_onward(std::move(block));
  co_return relay_reply({{"status", "materialized"}, {"slot", slot}, {"hash", hash}}, 200);
}

runtime::Task<http::Response> handle_block_relay_bin(std::string body, const ConsensusRelayServices& s) {
  auto payload = decode_block_relay_body(body);
  if (!payload) co_return relay_reply(relay_error("invalid block relay frame: " + payload.error()), 400);
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
  std::optional<blockchain::Block> block;
  std::string error;
  if (bytes.size() >= blockchain::kCompactBlockMagic.size() &&
      std::equal(blockchain::kCompactBlockMagic.begin(), blockchain::kCompactBlockMagic.end(), bytes.begin())) {
    auto decoded = blockchain::decode_compact_stored_block(bytes);
    if (decoded) block = std::move(*decoded); else error = decoded.error();
  } else {
    auto decoded = codec::compact_decode_strict<blockchain::Block>(bytes);
    if (decoded) block = std::move(*decoded); else error = decoded.error().message;
  }
  if (!block) co_return relay_reply(relay_error("invalid binary block: " + error), 400);
  auto handing = handle_relayed_block(std::move(*block), s);
  co_return co_await std::move(handing);
}

runtime::Task<http::Response> handle_transaction_relay(transaction::Transaction tx, const ConsensusRelayServices& s) {
  if (auto checked = relay_check_transaction(tx, s.current_slot()); !checked) {
    co_return relay_reply(relay_error("invalid transaction signature: " + checked.error()), 400);
  }
  const std::string signature = tx.signature;
  // A relayed transaction is the peer's, never this node's own.
  tx.origin = transaction::TxOrigin::Network;
  auto submitting = s.submit_transaction(std::move(tx));
  const Status outcome = co_await std::move(submitting);
  if (outcome) co_return relay_reply({{"status", "ok"}, {"signature", signature}}, 200);
  if (text_mentions_duplicate(outcome.error())) co_return relay_reply({{"status", "duplicate"}, {"signature", signature}}, 200);
  co_return relay_reply({{"status", "error"}, {"signature", signature}, {"message", outcome.error()}}, 400);
}

runtime::Task<http::Response> handle_transaction_batch_relay(std::vector<transaction::Transaction> txs,
                                                             const ConsensusRelayServices& s) {
  if (txs.empty() || txs.size() > kRelayBatchMax) {
    co_return relay_reply(relay_error("relay batch size must be in 1..=" + std::to_string(kRelayBatchMax)), 400);
  }
  const std::uint64_t slot = s.current_slot();
  auto shared = std::make_shared<std::vector<transaction::Transaction>>(std::move(txs));
  auto verify_job = [shared, slot] { return tx_fabric::verify_transaction_batch(*shared, true, slot); };
  auto verifying = runtime::run_blocking(std::move(verify_job));
  const std::vector<Status> verdicts = co_await std::move(verifying);
  BatchCounts counts;
  std::vector<transaction::Transaction> valid;
  for (std::size_t i = 0; i < shared->size(); ++i) {
    if (!verdicts[i]) {
      ++counts.invalid_signature;
      continue;
    }
    (*shared)[i].origin = transaction::TxOrigin::Network;
    valid.push_back(std::move((*shared)[i]));
  }
  counts.rejected = counts.invalid_signature;
  auto submitting = relay_submit_chunks(std::move(valid), s, counts);
  co_await std::move(submitting);
  co_return relay_reply(counts.to_json(), 200);
}

runtime::Task<http::Response> handle_transaction_batch_relay_bin(std::string body, const ConsensusRelayServices& s) {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto decoded = codec::compact_decode_strict<std::vector<transaction::Transaction>>(bytes);
  if (!decoded) {
    co_return relay_reply(relay_error("invalid binary transaction batch: " + decoded.error().message), 400);
  }
  auto admitting = s.submit_transaction_batch(std::move(*decoded));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return relay_reply(relay_error(admitted.error()), 503);
  BatchCounts counts;
  counts.accepted = admitted->accepted;
  counts.duplicates = admitted->duplicates;
  counts.rejected = admitted->rejected;
  counts.invalid_signature = admitted->invalid;
  co_return relay_reply(counts.to_json(), 200);
}

namespace {

Result<std::vector<transaction::Transaction>> relay_decode_batch(std::string_view body) {
  const relay_json value = relay_json::parse(body, nullptr, false);
  if (!value.is_array()) return Err(std::string("invalid type: expected a sequence"));
  std::vector<transaction::Transaction> out;
  out.reserve(std::min<std::size_t>(value.size(), kRelayBatchMax + 1));
  for (const auto& element : value) {
    auto tx = transaction::transaction_from_value(element);
    if (!tx) return Err(tx.error().to_string());
    out.push_back(std::move(*tx));
  }
  return out;
}

http::Rejection relay_body_rejection(const std::string& error) {
  VLOG_DEBUG("velta_blockchain::server_http", "request json body error: {}", error);
  return http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + error, {}};
}

template <class Decode>
http::Guard relay_body_guard(Decode decode) {
  return http::Guard{http::GuardStage::after_body, [decode](const http::Request& req) -> std::optional<http::Rejection> {
                       auto decoded = decode(req.body);
                       if (decoded) return std::nullopt;
                       return relay_body_rejection(decoded.error());
                     }};
}

template <class T, class Decode>
Result<T> relay_decode_text(std::string_view body, Decode decode) {
  auto decoded = decode(body);
  if (!decoded) return Err(decoded.error().to_string());
  return std::move(*decoded);
}

Result<vornic::VoteMessage> relay_decode_vote(std::string_view body) {
  return relay_decode_text<vornic::VoteMessage>(body, [](std::string_view b) { return vornic::deserialize_vote_message_json(b); });
}
Result<blockchain::Block> relay_decode_block(std::string_view body) {
  return relay_decode_text<blockchain::Block>(body, [](std::string_view b) { return blockchain::deserialize_block_json(b); });
}
Result<transaction::Transaction> relay_decode_transaction(std::string_view body) {
  return relay_decode_text<transaction::Transaction>(body, [](std::string_view b) { return transaction::transaction_from_json(b); });
}

using RelayServicesPtr = std::shared_ptr<const ConsensusRelayServices>;

// A handler over a JSON body decoded by `decode` (the guard has refused bodies that do not decode).
template <class Decode, class Handle>
http::Handler relay_json_handler(RelayServicesPtr services, Decode decode, Handle handle) {
  return [services, decode, handle](const http::Request& req, const http::PathParams&) -> runtime::Task<http::Response> {
    auto decoded = decode(req.body);
    if (!decoded) co_return http::standard_rejection_reply(relay_body_rejection(decoded.error()));
    auto handling = handle(std::move(*decoded), *services);
    co_return co_await std::move(handling);
  };
}

}  // namespace

std::map<std::string, http::Handler> consensus_relay_handlers(RelayServicesPtr services) {
  std::map<std::string, http::Handler> out;
  out["POST /consensus/votes/relay"] = relay_json_handler(services, relay_decode_vote, handle_vote_relay);
  out["POST /consensus/blocks/relay"] = relay_json_handler(services, relay_decode_block, handle_relayed_block);
  out["POST /consensus/transactions/relay"] =
      relay_json_handler(services, relay_decode_transaction, handle_transaction_relay);
  out["POST /consensus/transactions/relay-batch"] =
      relay_json_handler(services, relay_decode_batch, handle_transaction_batch_relay);
  out["POST /consensus/blocks/relay-bin"] = [services](const http::Request& req,
                                                       const http::PathParams&) -> runtime::Task<http::Response> {
    auto handling = handle_block_relay_bin(req.body, *services);
    co_return co_await std::move(handling);
  };
  out["POST /consensus/transactions/relay-batch-bin"] =
      [services](const http::Request& req, const http::PathParams&) -> runtime::Task<http::Response> {
    auto handling = handle_transaction_batch_relay_bin(req.body, *services);
    co_return co_await std::move(handling);
  };
  out["GET /consensus/votes/recent"] = [services](const http::Request& req,
                                                  const http::PathParams&) -> runtime::Task<http::Response> {
    auto handling = handle_recent_votes(relay_query_value(req.query, "limit"), *services);
    co_return co_await std::move(handling);
  };
  return out;
}

std::map<std::string, http::Guard> consensus_relay_body_guards() {
  return {{"POST /consensus/votes/relay", relay_body_guard(relay_decode_vote)},
          {"POST /consensus/blocks/relay", relay_body_guard(relay_decode_block)},
          {"POST /consensus/transactions/relay", relay_body_guard(relay_decode_transaction)},
          {"POST /consensus/transactions/relay-batch", relay_body_guard(relay_decode_batch)}};
}

http::RouteSet consensus_port_routes(RelayServicesPtr services) {
  auto handlers = consensus_relay_handlers(services);
  auto guards = consensus_relay_body_guards();
  const struct {
    const char* method;
    const char* path;
    std::uint64_t limit;
    http::BodyKind body;
  } rows[] = {
      {"POST", "/consensus/votes/relay", kVoteRelayBodyLimit, http::BodyKind::json},
      {"GET", "/consensus/votes/recent", 0, http::BodyKind::none},
      {"POST", "/consensus/blocks/relay", kBlockRelayRouteLimit, http::BodyKind::json},
      {"POST", "/consensus/blocks/relay-bin", kBlockRelayRouteLimit, http::BodyKind::bytes},
  };
  http::RouteSet set;
  for (const auto& row : rows) {
    const std::string key = std::string(row.method) + " " + row.path;
    http::Route r = http::route({row.method}, row.path, handlers.at(key));
    r.body = row.body;
    r.body_limit = row.limit;
    if (auto guard = guards.find(key); guard != guards.end()) r.guards.push_back(guard->second);
    set.routes.push_back(std::move(r));
  }
  return set;
}

}  // namespace velta::network
