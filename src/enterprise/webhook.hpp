#pragma once
// Webhook delivery: each Pending or Retrying delivery gets one task (in a bounded group the
// service owns) making up to three POST attempts, 5 s and 25 s apart on the runtime's timer.
// A 2xx answer settles it as Delivered; after three failures it is dead-lettered. Delivered
// and dead-lettered deliveries are written to the store under the write rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "enterprise/records.hpp"
#include "runtime/task.hpp"

namespace velta::runtime {
class Runtime;
}

namespace velta::enterprise {

inline constexpr std::string_view kWebhookLogTarget = "velta_blockchain::enterprise::webhook";
inline constexpr std::uint32_t kWebhookMaxAttempts = 3;
// Delivery tasks running at once; a delivery beyond it stays in memory without a task.
inline constexpr std::size_t kWebhookMaxTasks = 1024;

// Delivery tasks run on `rt`'s executor from here on (the first call wins).
void start_webhook_delivery(runtime::Runtime& rt);
// Refuses further tasks, cancels the running ones and waits for them.
runtime::Task<void> stop_webhook_delivery();
std::size_t webhook_tasks_running();

// Files a delivery by its status (Pending/Retrying: map and task; Delivered: map; DeadLettered:
// dead letters). Nothing is written.
void file_webhook_delivery(WebhookDelivery delivery);
runtime::Task<void> deliver_webhooks(std::uint64_t delivery_id);
std::optional<WebhookDelivery> get_webhook_delivery(std::uint64_t delivery_id);
std::optional<WebhookDelivery> get_dead_letter(std::uint64_t delivery_id);

// One POST of `payload` with a single Content-Type: application/json header, 10 s in all, no
// redirect followed, http and https only. The answer's status code, or nothing when no answer
// came; the response body is never read. Blocks.
std::optional<std::uint16_t> post_webhook(const std::string& url, const std::string& payload);

}  // namespace velta::enterprise
