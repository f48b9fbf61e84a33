#include "network/http_relay.hpp"

#include <optional>
#include <string_view>

#include "blockchain/block_json.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/stored_block.hpp"
#include "http/client.hpp"
#include "network/gossip_socket.hpp"
#include "network/gossip_tunables.hpp"
#include "network/http_relay_body.hpp"
#include "network/http_relay_targets.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr std::size_t kRelayLogPrefix = 12;

bool relay_switch_on(const char* variable) {
  const auto value = util::env_text(variable);
  if (!value) return true;
  return !(*value == "false" || *value == "FALSE" || *value == "no" || *value == "NO" || *value == "0");
}

std::string relay_prefix(std::string_view text) { return std::string(text.substr(0, kRelayLogPrefix)); }

std::shared_ptr<http::HttpClient> build_relay_client(const MillisTunable& tunable, const char* name) {
  auto client = http::HttpClient::create({read_millis_tunable(tunable), 4});
  if (!client) {
    VLOG_ERROR(kNetworkLogTarget, "{} relay HTTP client could not be built ({}); the relay stays off", name,
               client.error());
    return nullptr;
  }
  return std::move(*client);
}

runtime::Task<void> deliver_vote_to_peer(std::shared_ptr<http::HttpClient> client,
                                         std::function<runtime::Task<void>(runtime::Duration)> pause, std::string target,
                                         std::shared_ptr<const std::string> body, std::uint64_t slot,
                                         std::string validator, runtime::SemaphorePermit permit) {
  (void)permit;  // held until the task ends
  for (int attempt = 1;; ++attempt) {
    auto posting = client->post(target, "application/json", body);
    auto reply = co_await std::move(posting);
    if (reply && reply->status >= 200 && reply->status < 300) {
      VLOG_DEBUG(kNetworkLogTarget, "[HTTP VOTE RELAY] delivered slot={} validator={} to {} (try {})", slot, validator,
                 target, attempt);
      co_return;
    }
    if (attempt == kRelayAttempts) {
      if (!reply) {
        VLOG_DEBUG(kNetworkLogTarget, "[HTTP VOTE RELAY] failed slot={} validator={} to {}: {} after {} tries", slot,
                   validator, target, reply.error(), kRelayAttempts);
      } else {
        VLOG_DEBUG(kNetworkLogTarget, "[HTTP VOTE RELAY] peer {} rejected slot={} validator={} status={} after {} tries",
                   target, slot, validator, http::status_text(reply->status), kRelayAttempts);
      }
      co_return;
    }
    auto pausing = pause(kVoteRelayRetryPause);
    co_await std::move(pausing);
  }
}

// What every delivery of one block relay shares.
struct BlockRelayShared {
  blockchain::Block block;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const std::string> raw;
  bool compressed = false;
  std::string hash_prefix;
};

runtime::Task<void> deliver_block_to_peer(std::shared_ptr<http::HttpClient> client,
                                          std::function<runtime::Task<void>(runtime::Duration)> pause,
                                          std::shared_ptr<const BlockRelayShared> shared, std::string target,
                                          runtime::SemaphorePermit permit) {
  (void)permit;  // held through every attempt and pause
  const std::string bin = target + "-bin";
  const std::uint64_t slot = shared->block.slot;
  const std::string& hash = shared->hash_prefix;
  for (int attempt = 1; attempt <= kRelayAttempts; ++attempt) {
    auto posting = client->post(bin, "application/octet-stream", shared->body);
    auto reply = co_await std::move(posting);
    if (!reply) {
      VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] failed slot={} hash={} to {}: {} (try {})", slot, hash, bin,
                 reply.error(), attempt);
    } else if (reply->status == 200) {
      VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] materialized slot={} hash={} at {} (try {})", slot, hash, bin,
                 attempt);
      co_return;
    } else if (reply->status == 400 && shared->compressed) {
      auto raw_posting = client->post(bin, "application/octet-stream", shared->raw);
      auto raw = co_await std::move(raw_posting);
      if (raw && raw->status == 200) co_return;
      if (!raw) {
        VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] raw rolling fallback failed slot={} hash={}: {} (try {})", slot,
                   hash, raw.error(), attempt);
      } else {
        VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] raw rolling fallback slot={} hash={} status={} (try {})", slot,
                   hash, http::status_text(raw->status), attempt);
      }
    } else if (reply->status == 404 || reply->status == 405) {
      auto json = std::make_shared<const std::string>(blockchain::serialize_block_json(shared->block));
      auto legacy_posting = client->post(target, "application/json", std::move(json));
      auto legacy = co_await std::move(legacy_posting);
      if (legacy && legacy->status == 200) co_return;
      if (!legacy) {
        VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] legacy fallback failed slot={} hash={} to {}: {} (try {})", slot,
                   hash, target, legacy.error(), attempt);
      } else {
        VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] legacy peer staged/rejected slot={} hash={} status={} (try {})",
                   slot, hash, http::status_text(legacy->status), attempt);
      }
    } else {
      VLOG_DEBUG(kNetworkLogTarget, "[HTTP BLOCK RELAY] peer {} staged/rejected slot={} hash={} status={} (try {})", bin,
                 slot, hash, http::status_text(reply->status), attempt);
    }
    auto pausing = pause(kBlockRelayFirstPause * (1 << (attempt - 1)));
    co_await std::move(pausing);
  }
}

std::mutex& installed_relay_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: relay tasks may still run on other threads while the process exits.
std::shared_ptr<HttpRelay>& installed_relay_slot() {
  static auto* relay = new std::shared_ptr<HttpRelay>();
  return *relay;
}

}  // namespace

bool http_vote_relay_enabled() { return relay_switch_on("VELTA_HTTP_VOTE_RELAY"); }
bool http_block_relay_enabled() { return relay_switch_on("VELTA_HTTP_BLOCK_RELAY"); }

std::shared_ptr<http::HttpClient> VOTE_RELAY_CLIENT() {
  static const std::shared_ptr<http::HttpClient> client = build_relay_client(kVoteRelayTimeout, "Vote");
  return client;
}

std::shared_ptr<http::HttpClient> BLOCK_RELAY_CLIENT() {
  static const std::shared_ptr<http::HttpClient> client = build_relay_client(kBlockRelayTimeout, "Block");
  return client;
}

bool RelaySeen::mark(const std::string& key, runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(seen_, [now](const auto& entry) { return now - entry.second >= kRelaySeenWindow; });
  if (seen_.count(key)) return false;
  seen_.emplace(key, now);
  return true;
}

std::size_t RelaySeen::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

HttpRelayServices default_http_relay_services(std::shared_ptr<runtime::TaskGroup> tasks) {
  HttpRelayServices s;
  s.spawn = [tasks](runtime::Task<void> task) {
    if (!tasks->try_spawn(std::move(task))) VLOG_TRACE(kNetworkLogTarget, "[HTTP RELAY] task limit reached; dropped");
  };
  s.vote_targets = [] { return collect_vote_relay_targets(); };
  s.block_targets = [] { return collect_block_relay_targets(); };
  s.vote_client = VOTE_RELAY_CLIENT();
  s.block_client = BLOCK_RELAY_CLIENT();
  s.vote_in_flight = &VOTE_RELAY_IN_FLIGHT();
  s.block_in_flight = &BLOCK_RELAY_IN_FLIGHT();
  s.pause = [](runtime::Duration d) { return runtime::sleep(d); };
  s.now = [] { return runtime::Clock::now(); };
  s.encode_block = [](const blockchain::Block& block) { return blockchain::encode_block_bytes(block); };
  return s;
}

HttpRelay::HttpRelay(HttpRelayServices services) : services_(std::move(services)) {
  if (!services_.now) services_.now = [] { return runtime::Clock::now(); };
  if (!services_.pause) services_.pause = [](runtime::Duration d) { return runtime::sleep(d); };
  if (!services_.encode_block) {
    services_.encode_block = [](const blockchain::Block& block) { return blockchain::encode_block_bytes(block); };
  }
}

bool HttpRelay::mark_vote_relayed(const std::string& signature) {
  if (signature.empty()) return true;
  return votes_seen_.mark(signature, services_.now());
}

bool HttpRelay::mark_block_relayed(const std::string& hash) {
  if (hash.empty()) return false;
  return blocks_seen_.mark(hash, services_.now());
}

void HttpRelay::relay_vote(vornic::VoteMessage vote) {
  if (!http_vote_relay_enabled()) return;
  (void)mark_vote_relayed(vote.signature);
  start_vote_relay(std::move(vote));
}

void HttpRelay::relay_forwarded_vote(vornic::VoteMessage vote) {
  if (!http_vote_relay_enabled()) return;
  if (!mark_vote_relayed(vote.signature)) return;
  start_vote_relay(std::move(vote));
}

void HttpRelay::start_vote_relay(vornic::VoteMessage vote) {
  if (!services_.vote_client || !services_.vote_targets || !services_.spawn) return;
  auto relay = [](std::shared_ptr<HttpRelay> self, vornic::VoteMessage vote) -> runtime::Task<void> {
    auto collecting = self->services_.vote_targets();
    const std::vector<std::string> targets = co_await std::move(collecting);
    if (!targets.empty()) self->fan_out_vote(vote, targets);
  };
  services_.spawn(relay(shared_from_this(), std::move(vote)));
}

void HttpRelay::fan_out_vote(const vornic::VoteMessage& vote, const std::vector<std::string>& targets) {
  if (!services_.vote_client || !services_.vote_in_flight) return;
  auto body = std::make_shared<const std::string>(vornic::serialize_vote_message_json(vote));
  const std::string validator = relay_prefix(vote.validator_pubkey);
  for (const auto& target : targets) {
    auto permit = services_.vote_in_flight->try_acquire();
    if (!permit) {
      VLOG_TRACE(kNetworkLogTarget, "[HTTP VOTE RELAY] bounded relay queue full; skipping {}", target);
      continue;
    }
    services_.spawn(deliver_vote_to_peer(services_.vote_client, services_.pause, target, body, vote.block_index, validator,
                                         std::move(*permit)));
  }
}

void HttpRelay::relay_block(blockchain::Block block) {
  if (!http_block_relay_enabled()) return;
  if (!blockchain::block_has_materialized_body(block)) return;
  if (!mark_block_relayed(block.hash)) return;
  if (!services_.block_client || !services_.block_targets || !services_.spawn) return;
  auto relay = [](std::shared_ptr<HttpRelay> self, blockchain::Block block) -> runtime::Task<void> {
    auto collecting = self->services_.block_targets();
    const std::vector<std::string> targets = co_await std::move(collecting);
    if (!targets.empty()) self->fan_out_block(block, targets);
  };
  services_.spawn(relay(shared_from_this(), std::move(block)));
}

void HttpRelay::fan_out_block(const blockchain::Block& block, const std::vector<std::string>& targets) {
  if (!services_.block_client || !services_.block_in_flight) return;
  const std::string hash = relay_prefix(block.hash);
  auto bytes = services_.encode_block(block);
  if (!bytes) {
    VLOG_WARN(kNetworkLogTarget, "[HTTP BLOCK RELAY] failed to encode slot={} hash={}: {}", block.slot, hash,
              bytes.error());
    return;
  }
  const std::string_view raw_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto body = encode_block_relay_body(raw_view);
  if (!body) {
    VLOG_WARN(kNetworkLogTarget, "[HTTP BLOCK RELAY] failed to frame slot={} hash={}: {}", block.slot, hash, body.error());
    return;
  }
  auto shared = std::make_shared<BlockRelayShared>();
  shared->block = block;
  shared->compressed = body->compressed;
  shared->hash_prefix = hash;
  if (body->compressed) {
    VLOG_INFO(kNetworkLogTarget, "[HTTP BLOCK RELAY] compressed slot={} txs={} {} -> {} bytes", block.slot,
              block.transactions.size(), bytes->size(), body->bytes.size());
    shared->raw = std::make_shared<const std::string>(raw_view);
    shared->body = std::make_shared<const std::string>(std::move(body->bytes));
  } else {
    shared->body = std::make_shared<const std::string>(std::move(body->bytes));
    shared->raw = shared->body;
  }
  std::shared_ptr<const BlockRelayShared> frozen = std::move(shared);
  for (const auto& target : targets) {
    auto permit = services_.block_in_flight->try_acquire();
    if (!permit) {
      VLOG_TRACE(kNetworkLogTarget, "[HTTP BLOCK RELAY] bounded relay queue full; skipping slot={} target={}", block.slot,
                 target);
      continue;
    }
    services_.spawn(deliver_block_to_peer(services_.block_client, services_.pause, frozen, target, std::move(*permit)));
  }
}

void install_http_relay(std::shared_ptr<HttpRelay> relay) {
  std::lock_guard lock(installed_relay_mutex());
  installed_relay_slot() = std::move(relay);
}

std::shared_ptr<HttpRelay> installed_http_relay() {
  std::lock_guard lock(installed_relay_mutex());
  return installed_relay_slot();
}

void relay_vote_over_http(vornic::VoteMessage vote) {
  if (auto relay = installed_http_relay()) relay->relay_vote(std::move(vote));
}

void relay_forwarded_vote_over_http(vornic::VoteMessage vote) {
  if (auto relay = installed_http_relay()) relay->relay_forwarded_vote(std::move(vote));
}

void relay_block_over_http(blockchain::Block block) {
  if (auto relay = installed_http_relay()) relay->relay_block(std::move(block));
}

void relay_signed_vote_over_http(const vornic::SignedVote& vote) {
  relay_vote_over_http(vornic::vote_message_from_signed_vote(vote));
}

}  // namespace velta::network
