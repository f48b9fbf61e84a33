#pragma once
// The HTTP vote and block relays: a second channel beside gossip that POSTs votes and blocks
// to the consensus HTTP port of other nodes. The entries return at once; target lookup and
// deliveries run as background tasks and report nothing back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::http {
class HttpClient;
}

namespace velta::runtime {
class TaskGroup;
}

namespace velta::network {

// An entry is recorded for this long; a vote or block seen again within it is not relayed.
inline constexpr auto kRelaySeenWindow = std::chrono::seconds(120);
inline constexpr int kRelayAttempts = 3;
inline constexpr auto kVoteRelayRetryPause = std::chrono::milliseconds(150);
inline constexpr auto kBlockRelayFirstPause = std::chrono::milliseconds(300);
// Background tasks the node's relay keeps at once.
inline constexpr std::size_t kHttpRelayTaskLimit = 8192;

// VELTA_HTTP_VOTE_RELAY / VELTA_HTTP_BLOCK_RELAY: off only for "false", "FALSE", "no", "NO"
// or "0"; read at each call.
bool http_vote_relay_enabled();
bool http_block_relay_enabled();

// The relays' HTTP clients, built at first use with their total time-out
// (VELTA_HTTP_VOTE_RELAY_TIMEOUT_MS, VELTA_HTTP_BLOCK_RELAY_TIMEOUT_MS) and at most 4 idle
// connections per host. Null when the client could not be built: that relay stays off.
std::shared_ptr<http::HttpClient> VOTE_RELAY_CLIENT();
std::shared_ptr<http::HttpClient> BLOCK_RELAY_CLIENT();

// Keys recorded with the instant they were recorded; entries kRelaySeenWindow old are swept on
// every call.
class RelaySeen {
 public:
  // True when `key` was not recorded within the window, and records it now.
  bool mark(const std::string& key, runtime::Clock::time_point now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, runtime::Clock::time_point> seen_;
};

struct HttpRelayServices {
  // Starts a background task; the relay's tasks never run inline in the caller.
  std::function<void(runtime::Task<void>)> spawn;
  std::function<runtime::Task<std::vector<std::string>>()> vote_targets;
  std::function<runtime::Task<std::vector<std::string>>()> block_targets;
  std::shared_ptr<http::HttpClient> vote_client;   // null: votes are not relayed
  std::shared_ptr<http::HttpClient> block_client;  // null: blocks are not relayed
  runtime::Semaphore* vote_in_flight = nullptr;
  runtime::Semaphore* block_in_flight = nullptr;
  // The pauses between attempts.
  std::function<runtime::Task<void>(runtime::Duration)> pause;
  std::function<runtime::Clock::time_point()> now;
  // The block bytes (encode_block_bytes).
  std::function<Result<Bytes>(const blockchain::Block&)> encode_block;
};

// The services of the running node: the process-wide clients and semaphores, the collected
// target lists, runtime::sleep, the steady clock and encode_block_bytes; tasks go to `tasks`.
HttpRelayServices default_http_relay_services(std::shared_ptr<runtime::TaskGroup> tasks);

class HttpRelay : public std::enable_shared_from_this<HttpRelay> {
 public:
  // Owned by a shared pointer: its background tasks keep it alive.
  explicit HttpRelay(HttpRelayServices services);

  // This node's own vote: always relayed (its signature is recorded so that echoes are not).
  void relay_vote(vornic::VoteMessage vote);
  // A vote from a peer: relayed unless its signature was relayed within 120 s. An empty
  // signature is relayed every time.
  void relay_forwarded_vote(vornic::VoteMessage vote);
  // A block: dropped when it is a snapshot stub or an empty shell, has an empty hash or was
  // relayed within 120 s.
  void relay_block(blockchain::Block block);

  bool mark_vote_relayed(const std::string& signature);
  bool mark_block_relayed(const std::string& hash);

  // The fan-outs: one delivery task per target that gets an in-flight permit.
  void fan_out_vote(const vornic::VoteMessage& vote, const std::vector<std::string>& targets);
  void fan_out_block(const blockchain::Block& block, const std::vector<std::string>& targets);

  const HttpRelayServices& services() const { return services_; }

 private:
  void start_vote_relay(vornic::VoteMessage vote);

  HttpRelayServices services_;
  RelaySeen votes_seen_;
  RelaySeen blocks_seen_;
};

// The process's relay; until one is installed the entries below drop what they are given.
void install_http_relay(std::shared_ptr<HttpRelay> relay);
std::shared_ptr<HttpRelay> installed_http_relay();

void relay_vote_over_http(vornic::VoteMessage vote);
void relay_forwarded_vote_over_http(vornic::VoteMessage vote);
void relay_block_over_http(blockchain::Block block);
// This node's own signed vote, as its relay record.
void relay_signed_vote_over_http(const vornic::SignedVote& vote);

}  // namespace velta::network
