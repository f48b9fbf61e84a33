#pragma once
// How the account store talks to the write actor. The sender and the acknowledgement of
// storage/db_writer.hpp block a thread today, so both waits run on the blocking pool here;
// this is the one place to change when they gain awaitable forms.
#include <chrono>
#include <optional>

#include "runtime/task.hpp"
#include "storage/db_writer.hpp"

namespace velta::account {

// Queues the command, waiting for room; the refusal (queue closed) hands it back.
runtime::Task<Result<void, storage::Refused>> send_to_db_writer(const storage::DbWriterSender& writer,
                                                                storage::DbWriterCommand command);

// The writer's answer, or nothing when none came within `timeout` (no time-out when empty).
runtime::Task<std::optional<storage::AckOutcome>> wait_for_write_ack(
    storage::AckReceiver reply, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace velta::account
