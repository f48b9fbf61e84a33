#include "account/total_supply.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "account/account_caches.hpp"
#include "account/account_data.hpp"
#include "account/slot_account_files.hpp"
#include "node/config_cache.hpp"
#include "node/node_identity.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::account {
namespace fs = std::filesystem;
namespace {

AccountFileError supply_error(std::string message, std::string cause = {}) {
  return AccountFileError{std::move(message), std::move(cause)};
}

std::string pubkey_prefix8() { return node::node_pubkey_b58().substr(0, 8); }

}  // namespace

FileResult<u128> calculate_total_supply(const storage::Store& db) {
  VLOG_INFO(kAccountLogTarget, "Calculating total supply from ACCOUNTS_CF (sync version)...");
  storage::ColumnFamily cf = db.cf(storage::ACCOUNTS_CF);
  if (!cf) return Err(supply_error(fmt::format("Column family '{}' not found", storage::ACCOUNTS_CF)));
  u128 total = 0;
  storage::Cursor c = db.cursor(cf);
  for (c.seek_to_first(); c.valid(); c.next()) {
    auto record = codec::compact_decode<AccountData>(c.value());
    if (!record) return Err(supply_error("Failed to deserialize AccountData from ACCOUNTS_CF", record.error().message));
    auto sum = checked_add(total, record->balance);
    if (!sum) return Err(supply_error("Total supply exceeds the 128-bit range"));
    total = *sum;
  }
  if (auto st = c.status(); !st) return Err(supply_error(st.error()));
  VLOG_INFO(kAccountLogTarget, "\u2705 Correct total supply calculated (sync): {}", u128_to_string(total));
  return total;
}

std::string latest_slot_path(const node::NodeConfig& config) {
  return node_data_dir(config) + "/accounts/latest_slot.txt";
}

FileResult<std::uint64_t> read_latest_slot() {
  const fs::path path = latest_slot_path(node::config_or_default());
  std::optional<std::uint64_t> file_value;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return Err(supply_error("Failed to read slot file: read error"));
    const std::string content = text.str();
    if (!util::is_valid_utf8(content)) return Err(supply_error("Failed to read slot file: stream did not contain valid UTF-8"));
    file_value = util::parse_unsigned_u64(util::trim_ascii(content));
  }
  const fs::path dir = path.parent_path();
  if (dir.empty()) return Err(supply_error("Invalid accounts directory"));
  std::optional<std::uint64_t> highest;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(supply_error("Failed to read accounts directory", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err(supply_error(ec.message()));
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || !name.starts_with("slot_")) continue;
    if (auto n = util::parse_unsigned_u64(std::string_view(name).substr(5)); n && (!highest || *n > *highest)) highest = n;
  }
  if (ec) return Err(supply_error(ec.message()));
  const std::uint64_t latest = std::max(highest.value_or(0), file_value.value_or(0));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << latest;
    if (!out) return Err(supply_error("Failed to update latest_slot.txt", "write failed"));
  }
  VLOG_INFO(kAccountLogTarget, "\U0001F50D Latest slot for validator_{} is {}", pubkey_prefix8(), latest);
  return latest;
}

FileResult<void> write_latest_slot(std::uint64_t slot) {
  const std::string prefix = pubkey_prefix8();
  const fs::path path = latest_slot_path(node::config_or_default());
  const fs::path dir = path.parent_path();
  if (dir.empty()) return Err(supply_error("Invalid slot path"));
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Err(supply_error("Failed to create latest slot directory", ec.message()));
    VLOG_INFO(kAccountLogTarget, "\U0001F4C1 Created latest slot directory: {}", dir.string());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Err(supply_error("Failed to open latest slot file", std::strerror(errno)));
  out << slot << '\n';
  out.flush();
  if (!out) return Err(supply_error("Failed to write slot", std::strerror(errno)));
  VLOG_INFO(kAccountLogTarget, "\u2705 Updated latest slot: {} (Validator: {})", slot, prefix);
  return {};
}

}  // namespace velta::account
