#include "account/db_writer_link.hpp"

#include <memory>

#include "runtime/blocking_pool.hpp"

namespace velta::account {

runtime::Task<Result<void, storage::Refused>> send_to_db_writer(const storage::DbWriterSender& writer,
                                                                storage::DbWriterCommand command) {
  auto send = [writer, cmd = std::make_shared<storage::DbWriterCommand>(std::move(command))] {
    return writer.send(std::move(*cmd));
  };
  co_return co_await runtime::run_blocking(std::move(send));
}

runtime::Task<std::optional<storage::AckOutcome>> wait_for_write_ack(storage::AckReceiver reply,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
  auto wait = [reply, timeout]() -> std::optional<storage::AckOutcome> {
    if (timeout) return reply.wait_for(*timeout);
    return reply.wait();
  };
  co_return co_await runtime::run_blocking(std::move(wait));
}

}  // namespace velta::account
