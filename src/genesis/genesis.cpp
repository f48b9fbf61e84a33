#include "genesis/genesis.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "genesis/manifest_checks.hpp"
#include "netparams/network.hpp"
#include "util/utf8.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "json/value_reader.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"

namespace velta::genesis {
namespace {

using json::Presence;
using json::Reader;
using json::Writer;

// ---------------------------------------------------------------------------------------
// Document records
// ---------------------------------------------------------------------------------------

constexpr std::string_view kUntaggedEntryError = "data did not match any variant of untagged enum GenesisValidatorEntry";

// The `Full` form of a validator entry.
struct FullValidatorEntry {
  std::string pubkey;
  std::uint64_t stake = 0;
  std::uint64_t balance = kDefaultValidatorBalance;
};

void write_nothing(Writer&, const auto&) {}

const json::RecordTable<FullValidatorEntry, 3> kFullEntryTable{
    "Full",
    {{
        {"pubkey", Presence::Required,
         [](Reader& r, FullValidatorEntry& e) { return json::assign(e.pubkey, json::read_text(r)); }, write_nothing},
        {"stake", Presence::Required,
         [](Reader& r, FullValidatorEntry& e) { return json::assign(e.stake, json::read_u64(r)); }, write_nothing},
        {"balance", Presence::Defaulted,
         [](Reader& r, FullValidatorEntry& e) { return json::assign(e.balance, json::read_u64(r)); }, write_nothing},
    }}};

struct GenesisConfigDoc {
  std::vector<json::Value> validators;
};

const json::RecordTable<GenesisConfigDoc, 1> kConfigTable{
    "GenesisConfig",
    {{
        {"validators", Presence::Required,
         [](Reader& r, GenesisConfigDoc& d) {
           return json::assign(d.validators, json::read_list(r, [](Reader& rr) { return json::read_value(rr); }));
         },
         write_nothing},
    }}};

const json::RecordTable<GenesisAccount, 10> kAccountTable{
    "GenesisAccount",
    {{
        {"name", Presence::Required,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.name, json::read_text(r)); }, write_nothing},
        {"public_key", Presence::Required,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.public_key, json::read_text(r)); }, write_nothing},
        {"balance", Presence::Required,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.balance, json::read_u64(r)); }, write_nothing},
        {"account_type", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.account_type, json::read_optional(r, json::read_text)); },
         write_nothing},
        {"validator_identity", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.validator_identity, json::read_optional(r, json::read_text)); },
         write_nothing},
        {"activated_epoch", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.activated_epoch, json::read_optional(r, json::read_u64)); },
         write_nothing},
        {"deactivation_epoch", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.deactivation_epoch, json::read_optional(r, json::read_u64)); },
         write_nothing},
        {"commission", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.commission, json::read_optional(r, json::read_u8)); },
         write_nothing},
        {"last_vote_slot", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.last_vote_slot, json::read_optional(r, json::read_u64)); },
         write_nothing},
        {"storage_string", Presence::Optional,
         [](Reader& r, GenesisAccount& a) { return json::assign(a.storage_string, json::read_optional(r, json::read_text)); },
         write_nothing},
    }}};

GenesisValidator stake_table_validator(std::string pubkey) {
  std::uint64_t stake = kDefaultValidatorStake;
  for (const auto& entry : netparams::built_in_network().stake_table) {
    if (entry.pubkey == pubkey) stake = entry.stake;
  }
  return GenesisValidator{std::move(pubkey), stake, kDefaultValidatorBalance};
}

// An entry is tried as `Full` first, then as a bare key.
Result<GenesisValidator> normalise_entry(const json::Value& entry) {
  json::ValueReader reader(entry);
  if (auto full = json::read_record(reader, kFullEntryTable)) {
    return GenesisValidator{std::move(full->pubkey), full->stake, full->balance};
  }
  if (entry.is_string()) return stake_table_validator(entry.get<std::string>());
  return Err(std::string(kUntaggedEntryError));
}

// ---------------------------------------------------------------------------------------
// Canonical JSON
// ---------------------------------------------------------------------------------------

// Shortest text that reads back to `d`; an integral value keeps ".0", large and small
// magnitudes use an exponent ("1e21", "1.5e-7").
void append_canonical_float(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int len = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point after the first digit
  const int k = kk - len;       // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (len == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

Status write_canonical_string(const std::string& text, std::string& out, std::string_view what) {
  if (!util::is_valid_utf8(text)) return Err(fmt::format("Failed to canonicalize JSON {}: {}", what, "invalid UTF-8"));
  json::append_quoted(out, text);
  return {};
}

// ---------------------------------------------------------------------------------------
// Built-in genesis and the test hook
// ---------------------------------------------------------------------------------------

std::shared_ptr<const GenesisManifest> built_in_manifest() {
  static const std::shared_ptr<const GenesisManifest> manifest = [] {
    const auto& net = netparams::built_in_network();
    auto parsed = parse_genesis_config(net.genesis_config_json, net.genesis_accounts_json);
    if (!parsed) util::fatal_error("Genesis", "embedded genesis manifest must be valid: " + parsed.error(), 1);
    return std::make_shared<const GenesisManifest>(std::move(*parsed));
  }();
  return manifest;
}

std::mutex g_test_mutex;
std::shared_ptr<const GenesisManifest> g_test_manifest;
std::atomic<bool> g_test_installed{false};

// ---------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::system_category().message(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(std::system_category().message(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Status write_canonical_json(const nlohmann::json& value, std::string& out) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
    case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
    case T::number_float: append_canonical_float(out, value.get<double>()); return {};
    case T::string: return write_canonical_string(value.get_ref<const std::string&>(), out, "string");
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto st = write_canonical_json(element, out); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object: {
      // Object members are kept in ascending byte order of their keys.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (auto st = write_canonical_string(key, out, "key"); !st) return st;
        out += ':';
        if (auto st = write_canonical_json(member, out); !st) return st;
      }
      out += '}';
      return {};
    }
    case T::binary:
    case T::discarded: break;
  }
  return Err("Failed to canonicalize JSON string: unsupported value");
}

Result<std::string> canonicalize_manifest_document(std::string_view document, std::string_view label) {
  auto value = json::parse_value(document);
  if (!value) {
    return Err(fmt::format("Failed to parse {} for canonical commitment: {}", label, value.error().to_string()));
  }
  std::string out;
  out.reserve(document.size());
  if (auto st = write_canonical_json(*value, out); !st) return Err(std::move(st.error()));
  return out;
}

std::string manifest_commitment(std::string_view canonical_config, std::string_view canonical_accounts) {
  auto le64 = [](std::uint64_t n) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
  };
  auto bytes = [](std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  crypto::Blake3Hasher h;
  h.update(bytes(kManifestDomainTag));
  h.update(le64(canonical_config.size()));
  h.update(bytes(canonical_config));
  h.update(le64(canonical_accounts.size()));
  h.update(bytes(canonical_accounts));
  return util::hex_encode(h.finalize());
}

Result<GenesisManifest> parse_genesis_config(std::string_view config_json, std::string_view accounts_json) {
  auto doc = json::read_whole_text(config_json, [](Reader& r) { return json::read_record(r, kConfigTable); });
  if (!doc) return Err(fmt::format("Failed to parse {}: {}", kGenesisConfigLabel, doc.error().to_string()));
  if (doc->validators.empty()) return Err(fmt::format("{} contains an empty validator set", kGenesisConfigLabel));

  GenesisManifest manifest;
  manifest.validators.reserve(doc->validators.size());
  for (const auto& entry : doc->validators) {
    auto v = normalise_entry(entry);
    if (!v) return Err(fmt::format("Failed to parse {}: {}", kGenesisConfigLabel, v.error()));
    manifest.validators.push_back(std::move(*v));
  }

  auto accounts = json::read_whole_text(accounts_json, [](Reader& r) {
    return json::read_list(r, [](Reader& rr) { return json::read_record(rr, kAccountTable); });
  });
  if (!accounts) return Err(fmt::format("Failed to parse genesis account config: {}", accounts.error().to_string()));
  manifest.accounts = std::move(*accounts);

  if (auto st = validate_genesis_manifest(manifest.validators, manifest.accounts); !st) return Err(std::move(st.error()));

  auto canonical_config = canonicalize_manifest_document(config_json, kGenesisConfigLabel);
  if (!canonical_config) return Err(std::move(canonical_config.error()));
  auto canonical_accounts = canonicalize_manifest_document(accounts_json, kGenesisAccountsLabel);
  if (!canonical_accounts) return Err(std::move(canonical_accounts.error()));
  manifest.commitment = manifest_commitment(*canonical_config, *canonical_accounts);
  return manifest;
}

std::shared_ptr<const GenesisManifest> embedded_genesis_manifest() {
  if (g_test_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_test_mutex);
    if (g_test_manifest) return g_test_manifest;
  }
  return built_in_manifest();
}

std::string required_manifest_commitment() { return embedded_genesis_manifest()->commitment; }

Result<LocatedFile> locate_genesis_manifest_file(const char* override_var, std::string_view default_path) {
  std::vector<std::filesystem::path> candidates;
  if (auto value = util::env_text(override_var); value && !value->empty()) candidates.emplace_back(*value);
  candidates.emplace_back(default_path);
  if (auto dir = executable_dir()) candidates.push_back(*dir / default_path);

  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    auto text = read_whole_file(candidate);
    if (!text) return Err(fmt::format("Failed to read runtime genesis manifest {}: {}", candidate.string(), text.error()));
    if (!util::is_valid_utf8(*text)) {
      return Err(fmt::format("Failed to read runtime genesis manifest {}: {}", candidate.string(),
                             "stream did not contain valid UTF-8"));
    }
    return LocatedFile{candidate.string(), std::move(*text)};
  }
  return Err(fmt::format("Runtime genesis manifest {} not found (override with {})", default_path, override_var));
}

Result<GenesisManifest> load_genesis_manifest() {
  auto config = locate_genesis_manifest_file(kGenesisPathVar, kGenesisConfigDefaultPath);
  if (!config) return Err(std::move(config.error()));
  auto accounts = locate_genesis_manifest_file(kGenesisAccountsPathVar, kGenesisAccountsDefaultPath);
  if (!accounts) return Err(std::move(accounts.error()));
  auto manifest = parse_genesis_config(config->text, accounts->text);
  if (!manifest) return manifest;
  std::string required = required_manifest_commitment();
  if (manifest->commitment != required) {
    return Err(fmt::format("Runtime genesis manifest mismatch: {} + {} commit to {}, but this binary requires {}",
                           config->path, accounts->path, manifest->commitment, required));
  }
  return manifest;
}

ScopedTestGenesis::ScopedTestGenesis(std::string config_json, std::string accounts_json) {
  auto parsed = parse_genesis_config(config_json, accounts_json);
  if (!parsed) {
    status_ = Err(std::move(parsed.error()));
    return;
  }
  std::lock_guard lock(g_test_mutex);
  previous_ = g_test_manifest;
  g_test_manifest = std::make_shared<const GenesisManifest>(std::move(*parsed));
  g_test_installed.store(true, std::memory_order_release);
  installed_ = true;
}

ScopedTestGenesis::~ScopedTestGenesis() {
  if (!installed_) return;
  std::lock_guard lock(g_test_mutex);
  g_test_manifest = previous_;
  g_test_installed.store(g_test_manifest != nullptr, std::memory_order_release);
}

bool test_genesis_installed() { return g_test_installed.load(std::memory_order_acquire); }

}  // namespace velta::genesis
