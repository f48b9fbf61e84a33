#include "enterprise/webhook.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "enterprise/state.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::enterprise {
namespace {

constexpr long kWebhookTimeoutSecs = 10;

struct WebhookGroupCell {
  std::mutex mutex;
  std::shared_ptr<runtime::TaskGroup> group;
};

// Never destroyed: a group left running at exit must not be torn down after its runtime.
WebhookGroupCell& webhook_group_cell() {
  static auto* cell = new WebhookGroupCell;
  return *cell;
}

std::shared_ptr<runtime::TaskGroup> webhook_group() {
  auto& cell = webhook_group_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.group) {
    // Filed before start-up named a runtime: the runtime of the calling thread.
    if (runtime::Runtime* rt = runtime::Runtime::current()) {
      cell.group = std::make_shared<runtime::TaskGroup>(rt->executor(), kWebhookMaxTasks);
    }
  }
  return cell.group;
}

// The body is never read: any data aborts the transfer, the status line is already known.
std::size_t webhook_discard_body(char*, std::size_t, std::size_t, void*) { return 0; }

std::chrono::seconds webhook_pause_before(std::uint32_t attempt) {
  return attempt == 2 ? std::chrono::seconds(5) : attempt == 3 ? std::chrono::seconds(25) : std::chrono::seconds(0);
}

}  // namespace

void start_webhook_delivery(runtime::Runtime& rt) {
  auto& cell = webhook_group_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.group) cell.group = std::make_shared<runtime::TaskGroup>(rt.executor(), kWebhookMaxTasks);
}

runtime::Task<void> stop_webhook_delivery() {
  std::shared_ptr<runtime::TaskGroup> group;
  {
    auto& cell = webhook_group_cell();
    std::lock_guard lock(cell.mutex);
    group = std::move(cell.group);
  }
  if (group) {
    auto stopping = group->stop();
    co_await std::move(stopping);
  }
}

std::size_t webhook_tasks_running() {
  auto& cell = webhook_group_cell();
  std::lock_guard lock(cell.mutex);
  return cell.group ? cell.group->size() : 0;
}

std::optional<std::uint16_t> post_webhook(const std::string& url, const std::string& payload) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kWebhookTimeoutSecs);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, webhook_discard_body);
  curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code <= 0 || code > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

void file_webhook_delivery(WebhookDelivery delivery) {
  auto& maps = enterprise_maps();
  const std::uint64_t id = delivery.delivery_id;
  switch (delivery.status) {
    case WebhookStatus::Delivered:
      maps.webhooks.insert_or_assign(id, std::move(delivery));
      return;
    case WebhookStatus::DeadLettered:
      maps.webhook_dead_letters.insert_or_assign(id, std::move(delivery));
      return;
    case WebhookStatus::Pending:
    case WebhookStatus::Retrying:
      break;
  }
  maps.webhooks.insert_or_assign(id, std::move(delivery));
  auto group = webhook_group();
  if (!group || !group->try_spawn(deliver_webhooks(id))) {
    VLOG_WARN(kWebhookLogTarget, "[WEBHOOK] Delivery {} not started: no room for its task", id);
  }
}

runtime::Task<void> deliver_webhooks(std::uint64_t id) {
  auto& maps = enterprise_maps();
  for (std::uint32_t attempt = 1; attempt <= kWebhookMaxAttempts; ++attempt) {
    if (attempt > 1) {
      auto pause = runtime::sleep(webhook_pause_before(attempt));
      co_await std::move(pause);
    }
    auto copy = maps.webhooks.get(id);
    if (!copy) co_return;
    const std::uint64_t now = now_unix_secs();
    auto post = runtime::run_blocking([url = copy->url, payload = copy->payload] { return post_webhook(url, payload); });
    const std::optional<std::uint16_t> status = co_await std::move(post);
    std::optional<WebhookDelivery> delivered;
    maps.webhooks.update(id, [&](WebhookDelivery& d) {
      d.attempts = attempt;
      d.last_attempt_at = now;
      d.last_status_code = status;
      if (status && *status >= 200 && *status <= 299) {
        d.status = WebhookStatus::Delivered;
        delivered = d;
      } else {
        d.status = WebhookStatus::Retrying;
      }
    });
    if (delivered) {
      if (auto db = writable_enterprise_db()) persist_webhook_delivery(*db, *delivered);
      co_return;
    }
  }
  auto dead = maps.webhooks.erase(id);
  if (!dead) co_return;
  dead->status = WebhookStatus::DeadLettered;
  maps.webhook_dead_letters.insert_or_assign(id, *dead);
  if (auto db = writable_enterprise_db()) persist_webhook_delivery(*db, *dead);
  VLOG_WARN(kWebhookLogTarget, "[WEBHOOK] Delivery {} dead-lettered after {} attempts", id, kWebhookMaxAttempts);
}

std::optional<WebhookDelivery> get_webhook_delivery(std::uint64_t id) { return enterprise_maps().webhooks.get(id); }
std::optional<WebhookDelivery> get_dead_letter(std::uint64_t id) {
  return enterprise_maps().webhook_dead_letters.get(id);
}

}  // namespace velta::enterprise
