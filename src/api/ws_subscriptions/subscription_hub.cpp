#include "api/ws_subscriptions/subscription_hub.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr const char* kWsSystemOwner = "11111111111111111111111111111111";

struct HubCell {
  std::mutex mutex;
  std::shared_ptr<SubscriptionHub> hub;
};

HubCell& hub_cell() {
  static HubCell cell;
  return cell;
}

void hub_publish(WsEvent event) {
  if (auto hub = installed_subscription_hub()) hub->publish(std::move(event));
}

json ws_context(std::uint64_t slot) { return json{{"slot", slot}}; }

json ws_account_object(const std::string& owner, u128 balance) {
  json account = json::object();
  account["data"] = json::array({"", "base64"});
  account["executable"] = false;
  account["owner"] = owner;
  account["rentEpoch"] = 0;
  account["tessel"] = u128_reply_value(balance);
  return account;
}

json ws_account_result(const WsEvent& event, const std::string& owner) {
  json value = json::object();
  value["account"] = ws_account_object(owner, event.balance);
  value["pubkey"] = event.pubkey;
  return json{{"context", ws_context(event.slot)}, {"value", std::move(value)}};
}

json ws_err(const std::optional<std::string>& err) { return err ? json(*err) : json(nullptr); }

// A channel that never yields: what a task waits on once it has nothing left to do but be
// cancelled with its connection.
runtime::Task<void> ws_wait_for_cancel() {
  runtime::Channel<int> never(1);
  (void)co_await never.recv();
}

}  // namespace

std::optional<std::uint64_t> SubscriptionHub::try_admit(std::uint64_t& seen) {
  seen = connections.load();
  while (seen < MAX_WS_CONNECTIONS) {
    if (connections.compare_exchange_weak(seen, seen + 1)) return seen + 1;
  }
  return std::nullopt;
}

std::uint64_t SubscriptionHub::leave() { return connections.fetch_sub(1) - 1; }

void SubscriptionHub::publish(WsEvent event) {
  if (events.receiver_count() == 0) return;
  events.send(std::move(event));
}

std::shared_ptr<SubscriptionHub> init_subscription_hub() {
  auto hub = std::make_shared<SubscriptionHub>();
  {
    auto& cell = hub_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.hub) cell.hub = hub;
  }
  VLOG_INFO(kWsLogTarget, "🔌 WebSocket subscription hub initialized");
  return hub;
}

std::shared_ptr<SubscriptionHub> installed_subscription_hub() {
  auto& cell = hub_cell();
  std::lock_guard lock(cell.mutex);
  return cell.hub;
}

void publish_slot_event(std::uint64_t slot, std::uint64_t parent, std::uint64_t root) {
  WsEvent event;
  event.kind = WsEventKind::slot;
  event.slot = slot;
  event.parent = parent;
  event.root = root;
  hub_publish(std::move(event));
}

void publish_block_event(std::uint64_t slot, std::string blockhash, std::uint64_t parent_slot,
                         std::uint64_t transaction_count) {
  WsEvent event;
  event.kind = WsEventKind::block;
  event.slot = slot;
  event.blockhash = std::move(blockhash);
  event.parent = parent_slot;
  event.transaction_count = transaction_count;
  hub_publish(std::move(event));
}

void publish_program_event(std::string pubkey, std::string owner, u128 balance, std::uint64_t slot) {
  WsEvent event;
  event.kind = WsEventKind::program;
  event.pubkey = std::move(pubkey);
  event.owner = std::move(owner);
  event.balance = balance;
  event.slot = slot;
  hub_publish(std::move(event));
}

void publish_account_event(std::string pubkey, u128 balance, std::uint64_t slot) {
  WsEvent event;
  event.kind = WsEventKind::account;
  event.pubkey = std::move(pubkey);
  event.balance = balance;
  event.slot = slot;
  hub_publish(std::move(event));
}

bool subscription_matches(const Subscription& sub, const WsEvent& event) {
  switch (sub.kind) {
    case SubscriptionKind::slot:
      return event.kind == WsEventKind::slot;
    case SubscriptionKind::block:
      return event.kind == WsEventKind::block;
    case SubscriptionKind::root:
      return event.kind == WsEventKind::root;
    case SubscriptionKind::account:
      return event.kind == WsEventKind::account && sub.key && event.pubkey == *sub.key;
    case SubscriptionKind::program:
      return event.kind == WsEventKind::program && sub.key && event.owner == *sub.key;
    case SubscriptionKind::signature:
      return event.kind == WsEventKind::signature && sub.key && event.signature == *sub.key;
    case SubscriptionKind::logs:
      if (event.kind != WsEventKind::logs) return false;
      if (!sub.key) return true;
      for (const auto& line : event.logs) {
        if (line.find(*sub.key) != std::string::npos) return true;
      }
      return false;
  }
  return false;
}

std::string build_ws_notification(std::uint64_t id, const WsEvent& event) {
  const char* method = "";
  json result;
  switch (event.kind) {
    case WsEventKind::slot:
      method = "slotNotification";
      result = json{{"parent", event.parent}, {"root", event.root}, {"slot", event.slot}};
      break;
    case WsEventKind::block:
      method = "blockNotification";
      result = json{{"blockhash", event.blockhash},
                    {"parentSlot", event.parent},
                    {"slot", event.slot},
                    {"transactionCount", event.transaction_count}};
      break;
    case WsEventKind::program:
      method = "programNotification";
      result = ws_account_result(event, event.owner);
      break;
    case WsEventKind::account:
      method = "accountNotification";
      result = ws_account_result(event, kWsSystemOwner);
      break;
    case WsEventKind::signature:
      method = "signatureNotification";
      result = json{{"context", ws_context(event.slot)}, {"value", json{{"err", ws_err(event.err)}}}};
      break;
    case WsEventKind::logs:
      method = "logsNotification";
      result = json{{"context", ws_context(event.slot)},
                    {"value", json{{"err", ws_err(event.err)}, {"logs", event.logs}, {"signature", event.signature}}}};
      break;
    case WsEventKind::root:
      method = "rootNotification";
      result = event.root;
      break;
  }
  json note = json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = method;
  note["params"] = json{{"result", std::move(result)}, {"subscription", id}};
  return dump_reply_value(note);
}

runtime::Task<void> run_notification_forwarder(runtime::BroadcastReceiver<WsEvent> events, SubscriptionTable& table,
                                               WsOutbox& outbox) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == runtime::BroadcastRecvError::Kind::closed) co_return;
      VLOG_WARN(kWsLogTarget, "🔌 WS client lagged by {} events", event.error().missed);
      continue;
    }
    bool open = true;
    {
      auto guard = co_await table.read();
      for (const auto& [id, sub] : *guard) {
        if (!subscription_matches(sub, *event)) continue;
        auto sending = outbox.send(build_ws_notification(id, *event));
        if (!co_await std::move(sending)) {
          open = false;
          break;
        }
      }
    }
    if (!open) break;
  }
  co_await ws_wait_for_cancel();
}

}  // namespace velta::api
