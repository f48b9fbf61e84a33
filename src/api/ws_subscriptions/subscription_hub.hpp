#pragma once
// The WebSocket notification hub: one process-wide broadcast channel of events (a ring of
// HUB_EVENT_CAPACITY), the counter that gives client and subscription ids, and the count of open
// connections. Publishing never waits; it does nothing before the hub exists or while no
// connection listens. Each connection's forwarder turns the events its subscriptions match into
// notification texts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/u128.hpp"

namespace velta::api {

inline constexpr const char* kWsLogTarget = "velta_blockchain::ws_subscriptions";
inline constexpr std::size_t HUB_EVENT_CAPACITY = 16384;
inline constexpr std::uint64_t MAX_WS_CONNECTIONS = 1024;
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 65536;
inline constexpr std::size_t WS_OUTBOX_CAPACITY = 1024;
// Subscriptions one connection may hold at once.
inline constexpr std::size_t MAX_WS_SUBSCRIPTIONS = 1024;

enum class WsEventKind : std::uint8_t { slot, block, account, signature, logs, root, program };

struct WsEvent {
  WsEventKind kind = WsEventKind::slot;
  std::uint64_t slot = 0;
  std::uint64_t parent = 0;  // slot events; parent_slot of block events
  std::uint64_t root = 0;
  std::string blockhash;
  std::uint64_t transaction_count = 0;
  std::string pubkey;
  std::string owner;
  u128 balance = 0;
  std::string signature;
  std::optional<std::string> err;
  std::vector<std::string> logs;
};

class SubscriptionHub {
 public:
  explicit SubscriptionHub(std::size_t capacity = HUB_EVENT_CAPACITY) : events(capacity) {}

  // Counts one more connection unless MAX_WS_CONNECTIONS are open (test and increment in one
  // step); the count after the increment, or nothing with `seen` holding the count read.
  std::optional<std::uint64_t> try_admit(std::uint64_t& seen);
  // One less connection; the count after the decrement.
  std::uint64_t leave();
  // The next client or subscription id (1, 2, ...).
  std::uint64_t draw_id() { return next_id.fetch_add(1); }
  // Keeps `event` for the connections listening now; nothing when none listens.
  void publish(WsEvent event);

  runtime::BroadcastSender<WsEvent> events;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> connections{0};
};

// Creates the hub, installs it as the process's (SUBSCRIPTION_HUB) when none is installed yet,
// logs "🔌 WebSocket subscription hub initialized" and returns it.
std::shared_ptr<SubscriptionHub> init_subscription_hub();
// The installed hub, or null.
std::shared_ptr<SubscriptionHub> installed_subscription_hub();

void publish_slot_event(std::uint64_t slot, std::uint64_t parent, std::uint64_t root);
void publish_block_event(std::uint64_t slot, std::string blockhash, std::uint64_t parent_slot,
                         std::uint64_t transaction_count);
void publish_program_event(std::string pubkey, std::string owner, u128 balance, std::uint64_t slot);
void publish_account_event(std::string pubkey, u128 balance, std::uint64_t slot);

enum class SubscriptionKind : std::uint8_t { slot, block, account, signature, logs, root, program };

struct Subscription {
  std::uint64_t id = 0;
  SubscriptionKind kind = SubscriptionKind::slot;
  // The account, program or signature key; the mention of a logs subscription when given.
  std::optional<std::string> key;
};

// A connection's subscriptions by id.
using SubscriptionTable = runtime::RwLock<std::map<std::uint64_t, Subscription>>;
// A connection's outgoing texts: replies and notifications, sent by the frame writer.
using WsOutbox = runtime::Channel<std::string>;

// Whether `sub` turns `event` into a notification (keys compared byte for byte).
bool subscription_matches(const Subscription& sub, const WsEvent& event);
// The notification text of `event` for subscription `id`: compact, keys in ascending order.
std::string build_ws_notification(std::uint64_t id, const WsEvent& event);

// Queues a notification for every matching subscription of `table`, under its read lock,
// waiting for room in `outbox`; logs "🔌 WS client lagged by {} events" when events were lost.
// Waits, once `outbox` is closed, until the connection cancels it.
runtime::Task<void> run_notification_forwarder(runtime::BroadcastReceiver<WsEvent> events, SubscriptionTable& table,
                                               WsOutbox& outbox);

}  // namespace velta::api
