#include "sync/slot_state_file.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "node/config_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "sync/slot_clock.hpp"
#include "util/replace_file.hpp"

namespace velta::sync {
namespace {

Status slot_state_write(std::uint64_t slot, std::string_view source) {
  const std::string path = slot_state_path();
  check_persist_drift(slot, source);
  return write_slot_file(path, slot);
}

}  // namespace

std::string slot_state_path() { return consensus_dir(node::config_or_default()) + "/slot_state.txt"; }

std::optional<std::uint64_t> read_persisted_slot() { return read_slot_file(slot_state_path()); }

Status write_slot_file(const std::string& path, std::uint64_t slot) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Err(ec.message());
  }
  return util::replace_file_contents(path, std::to_string(slot));
}

Status persist_slot_now(std::uint64_t slot) { return slot_state_write(slot, "sync-write"); }

runtime::Task<Status> persist_slot_async(std::uint64_t slot) {
  co_return co_await runtime::run_blocking([slot] { return slot_state_write(slot, "async-sync-write"); });
}

}  // namespace velta::sync
