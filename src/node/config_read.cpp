#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <utility>
#include <vector>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value_reader.hpp"
#include "node/config_json.hpp"
#include "util/env.hpp"

namespace velta::node {
namespace {

using json::Field;
using json::JResult;
using json::JStatus;
using json::Presence;
using json::Reader;
using json::RecordTable;

constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence D = Presence::Defaulted;

// ---- value rules ---------------------------------------------------------------------

JResult<std::uint16_t> u16(Reader& r) { return json::read_unsigned<std::uint16_t>(r, "u16"); }
JResult<std::uint32_t> u32(Reader& r) { return json::read_unsigned<std::uint32_t>(r, "u32"); }
JResult<std::uint64_t> u64(Reader& r) { return json::read_unsigned<std::uint64_t>(r, "u64"); }
JResult<std::uint64_t> usize(Reader& r) { return json::read_unsigned<std::uint64_t>(r, "usize"); }
JResult<bool> boolean(Reader& r) { return json::read_bool(r); }
JResult<std::string> text(Reader& r) { return json::read_text(r); }
JResult<std::vector<std::string>> texts(Reader& r) { return json::read_text_list(r); }

JResult<std::int64_t> i64(Reader& r) {
  constexpr std::string_view kName = "i64";
  auto n = r.read_number(kName);
  if (!n) return Err(std::move(n.error()));
  switch (n->type) {
    case json::Number::Type::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Err(r.error(json::invalid_value_message(n->describe(), kName)));
      }
      return static_cast<std::int64_t>(n->u);
    case json::Number::Type::Negative:
      return n->i;
    case json::Number::Type::Float:
      break;
  }
  return Err(r.error(json::invalid_type_message(n->describe(), kName)));
}

template <auto Read>
auto opt(Reader& r) {
  return json::read_optional(r, Read);
}

template <auto Read>
auto list(Reader& r) {
  return json::read_list(r, Read);
}

// Field reader storing the value read by `Read` into member `M`.
template <class Rec, auto M, auto Read>
JStatus set(Reader& r, Rec& rec) {
  return json::assign(rec.*M, Read(r));
}

// ---- records -------------------------------------------------------------------------

template <class Rec, std::size_t N>
JResult<Rec> read_struct(Reader& r, const RecordTable<Rec, N>& table) {
  return json::read_record(r, table);
}

const RecordTable<BootstrapNode, 4> kBootstrapNode{
    "BootstrapNode",
    {{
        {"ip", R, set<BootstrapNode, &BootstrapNode::ip, text>, nullptr},
        {"quic", R, set<BootstrapNode, &BootstrapNode::quic, u16>, nullptr},
        {"udp", R, set<BootstrapNode, &BootstrapNode::udp, u16>, nullptr},
        {"http", O, set<BootstrapNode, &BootstrapNode::http, opt<u16>>, nullptr},
    }}};
JResult<BootstrapNode> bootstrap_node(Reader& r) { return read_struct(r, kBootstrapNode); }

const RecordTable<BootstrapValidator, 3> kBootstrapValidator{
    "BootstrapValidator",
    {{
        {"pubkey", R, set<BootstrapValidator, &BootstrapValidator::pubkey, text>, nullptr},
        {"stake", R, set<BootstrapValidator, &BootstrapValidator::stake, u64>, nullptr},
        {"endpoint", O, set<BootstrapValidator, &BootstrapValidator::endpoint, opt<text>>, nullptr},
    }}};
JResult<BootstrapValidator> bootstrap_validator(Reader& r) { return read_struct(r, kBootstrapValidator); }

const RecordTable<KnownValidator, 4> kKnownValidator{
    "KnownValidator",
    {{
        {"id", R, set<KnownValidator, &KnownValidator::id, text>, nullptr},
        {"stake", R, set<KnownValidator, &KnownValidator::stake, u64>, nullptr},
        {"endpoint", O, set<KnownValidator, &KnownValidator::endpoint, opt<text>>, nullptr},
        {"description", O, set<KnownValidator, &KnownValidator::description, opt<text>>, nullptr},
    }}};
JResult<KnownValidator> known_validator(Reader& r) { return read_struct(r, kKnownValidator); }

using VDC = ValidatorDiscoveryConfig;
const RecordTable<VDC, 4> kDiscovery{
    "ValidatorDiscoveryConfig",
    {{
        {"method", R, set<VDC, &VDC::method, text>, nullptr},
        {"min_stake_threshold", R, set<VDC, &VDC::min_stake_threshold, u64>, nullptr},
        {"allow_dynamic_validators", R, set<VDC, &VDC::allow_dynamic_validators, boolean>, nullptr},
        {"bootstrap_validators", R, set<VDC, &VDC::bootstrap_validators, list<known_validator>>, nullptr},
    }}};
JResult<VDC> discovery(Reader& r) { return read_struct(r, kDiscovery); }

const RecordTable<GossipConfig, 1> kGossip{
    "GossipConfig",
    {{
        {"max_gossip_message_size", R, set<GossipConfig, &GossipConfig::max_gossip_message_size, usize>, nullptr},
    }}};
JResult<GossipConfig> gossip(Reader& r) { return read_struct(r, kGossip); }

const RecordTable<NetworkConfig, 2> kNetwork{
    "NetworkConfig",
    {{
        {"query_timeout_secs", R, set<NetworkConfig, &NetworkConfig::query_timeout_secs, u64>, nullptr},
        {"max_retries", R, set<NetworkConfig, &NetworkConfig::max_retries, u32>, nullptr},
    }}};
JResult<NetworkConfig> network(Reader& r) { return read_struct(r, kNetwork); }

// File form of the STUN table; every member may be left out.
struct StunFile {
  std::optional<bool> enabled;
  std::vector<std::string> servers;
  std::optional<std::string> server;  // legacy single server
  std::uint64_t query_timeout_secs = 10;
  std::uint32_t max_retries = 3;
};

const RecordTable<StunFile, 5> kStunFile{
    "Raw",
    {{
        {"enabled", D, set<StunFile, &StunFile::enabled, opt<boolean>>, nullptr},
        {"servers", D, set<StunFile, &StunFile::servers, texts>, nullptr},
        {"server", D, set<StunFile, &StunFile::server, opt<text>>, nullptr},
        {"query_timeout_secs", D, set<StunFile, &StunFile::query_timeout_secs, u64>, nullptr},
        {"max_retries", D, set<StunFile, &StunFile::max_retries, u32>, nullptr},
    }}};

const RecordTable<MempoolConfig, 3> kMempool{
    "MempoolConfig",
    {{
        {"max_size", O, set<MempoolConfig, &MempoolConfig::max_size, opt<usize>>, nullptr},
        {"ttl_secs", O, set<MempoolConfig, &MempoolConfig::ttl_secs, opt<i64>>, nullptr},
        {"per_account_limit", O, set<MempoolConfig, &MempoolConfig::per_account_limit, opt<usize>>, nullptr},
    }}};
JResult<MempoolConfig> mempool(Reader& r) { return read_struct(r, kMempool); }

const RecordTable<IdentityConfig, 1> kIdentity{
    "IdentityConfig",
    {{
        {"keypair_path", O, set<IdentityConfig, &IdentityConfig::keypair_path, opt<text>>, nullptr},
    }}};
JResult<IdentityConfig> identity(Reader& r) { return read_struct(r, kIdentity); }

using NC = NodeConfig;
const RecordTable<NC, 40> kNodeConfig{
    "NodeConfig",
    {{
        {"http_port", R, set<NC, &NC::http_port, u16>, nullptr},
        {"node_id", O, set<NC, &NC::node_id, opt<text>>, nullptr},
        {"node_ip", O, set<NC, &NC::node_ip, opt<text>>, nullptr},
        {"port", R, set<NC, &NC::port, u16>, nullptr},
        {"udp_port", R, set<NC, &NC::udp_port, u16>, nullptr},
        {"strict_ports", D, set<NC, &NC::strict_ports, boolean>, nullptr},
        {"use_quic", R, set<NC, &NC::use_quic, boolean>, nullptr},
        {"use_udp", R, set<NC, &NC::use_udp, boolean>, nullptr},
        {"bootstrap_nodes", R, set<NC, &NC::bootstrap_nodes, list<bootstrap_node>>, nullptr},
        {"local_peers", D, set<NC, &NC::local_peers, list<bootstrap_node>>, nullptr},
        {"bootstrap_validators", O, set<NC, &NC::bootstrap_validators, opt<list<bootstrap_validator>>>, nullptr},
        {"validator_discovery", O, set<NC, &NC::validator_discovery, opt<discovery>>, nullptr},
        {"max_peers", R, set<NC, &NC::max_peers, usize>, nullptr},
        {"gossip", R, set<NC, &NC::gossip, gossip>, nullptr},
        {"network", R, set<NC, &NC::network, network>, nullptr},
        {"stun", R, set<NC, &NC::stun, read_stun_config>, nullptr},
        {"is_validator", R, set<NC, &NC::is_validator, boolean>, nullptr},
        {"disable_consensus", D, set<NC, &NC::disable_consensus, boolean>, nullptr},
        {"equivocation_penalty_bps", O, set<NC, &NC::equivocation_penalty_bps, opt<u16>>, nullptr},
        {"fee_target_cu", O, set<NC, &NC::fee_target_cu, opt<u64>>, nullptr},
        {"fee_elasticity_multiplier", O, set<NC, &NC::fee_elasticity_multiplier, opt<u64>>, nullptr},
        {"fee_max_change_bps", O, set<NC, &NC::fee_max_change_bps, opt<u32>>, nullptr},
        {"fee_initial_base_per_cu", O, set<NC, &NC::fee_initial_base_per_cu, opt<u64>>, nullptr},
        {"mempool", O, set<NC, &NC::mempool, opt<mempool>>, nullptr},
        {"data_dir", O, set<NC, &NC::data_dir, opt<text>>, nullptr},
        {"database_path", O, set<NC, &NC::database_path, opt<text>>, nullptr},
        {"ledger_path", O, set<NC, &NC::ledger_path, opt<text>>, nullptr},
        {"snapshot_path", O, set<NC, &NC::snapshot_path, opt<text>>, nullptr},
        {"backup_path", O, set<NC, &NC::backup_path, opt<text>>, nullptr},
        {"checkpoint_path", O, set<NC, &NC::checkpoint_path, opt<text>>, nullptr},
        {"identity", O, set<NC, &NC::identity, opt<identity>>, nullptr},
        {"vote_authority", O, set<NC, &NC::vote_authority, opt<identity>>, nullptr},
        {"stake_authority", O, set<NC, &NC::stake_authority, opt<identity>>, nullptr},
        {"withdraw_authority", O, set<NC, &NC::withdraw_authority, opt<identity>>, nullptr},
        {"fee_payer", O, set<NC, &NC::fee_payer, opt<identity>>, nullptr},
        {"ledger_keep_blocks", O, set<NC, &NC::ledger_keep_blocks, opt<u64>>, nullptr},
        {"archival_mode", O, set<NC, &NC::archival_mode, opt<boolean>>, nullptr},
        {"node_role", O, set<NC, &NC::node_role, opt<text>>, nullptr},
        {"public_endpoint", O, set<NC, &NC::public_endpoint, opt<text>>, nullptr},
        {"bootstrap_dns", D, set<NC, &NC::bootstrap_dns, texts>, nullptr},
    }}};

JResult<NodeConfig> node_config(Reader& r) { return read_struct(r, kNodeConfig); }

// ---- keys the readers take ------------------------------------------------------------

// The keys of one table, and the tables (or lists of tables) found under some of them.
struct ConfigKeyShape {
  std::vector<std::string_view> keys;
  std::vector<std::pair<std::string_view, const ConfigKeyShape*>> nested;
};

using ConfigKeyNested = std::vector<std::pair<std::string_view, const ConfigKeyShape*>>;

template <class Rec, std::size_t N>
ConfigKeyShape config_key_shape(const RecordTable<Rec, N>& table, std::vector<std::string_view> aliases = {},
                                ConfigKeyNested nested = {}) {
  ConfigKeyShape shape{std::move(aliases), std::move(nested)};
  for (const auto& field : table.fields) shape.keys.push_back(field.name);
  return shape;
}

void collect_unknown_config_keys(const nlohmann::json& value, const ConfigKeyShape& shape, const std::string& path,
                                 std::vector<std::string>& out) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i].is_object()) collect_unknown_config_keys(value[i], shape, fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string here = path.empty() ? key : path + "." + key;
    if (std::find(shape.keys.begin(), shape.keys.end(), key) == shape.keys.end()) {
      out.push_back(here);
      continue;
    }
    for (const auto& [name, inner] : shape.nested) {
      if (name == key) collect_unknown_config_keys(member, *inner, here, out);
    }
  }
}

// Runs `read` over a parsed value; the value path carries no positions.
template <class F>
auto from_value(const nlohmann::json& value, F&& read) {
  json::ValueReader reader(value);
  return read(static_cast<Reader&>(reader));
}

}  // namespace

JResult<StunConfig> read_stun_config(Reader& r) {
  auto file = read_struct(r, kStunFile);
  if (!file) return Err(std::move(file.error()));
  StunConfig stun;
  stun.enabled = file->enabled.value_or(true);
  stun.servers = std::move(file->servers);
  stun.query_timeout_secs = file->query_timeout_secs;
  stun.max_retries = file->max_retries;
  if (file->server) {
    std::string_view server = util::trim_white_space(*file->server);
    bool known = false;
    for (const auto& s : stun.servers) known = known || s == server;
    if (!server.empty() && !known) stun.servers.emplace_back(server);
  }
  return stun;
}

JResult<NodeConfig> read_node_config_json(std::string_view text) { return json::read_whole_text(text, node_config); }

JResult<NodeConfig> read_node_config_json(ByteView bytes) {
  return read_node_config_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

JResult<std::optional<std::vector<BootstrapValidator>>> bootstrap_validators_from_value(const nlohmann::json& value) {
  return from_value(value, opt<list<bootstrap_validator>>);
}
JResult<std::optional<ValidatorDiscoveryConfig>> validator_discovery_from_value(const nlohmann::json& value) {
  return from_value(value, opt<discovery>);
}
JResult<GossipConfig> gossip_config_from_value(const nlohmann::json& value) { return from_value(value, gossip); }
JResult<NetworkConfig> network_config_from_value(const nlohmann::json& value) { return from_value(value, network); }
JResult<StunConfig> stun_config_from_value(const nlohmann::json& value) { return from_value(value, read_stun_config); }
JResult<std::optional<MempoolConfig>> mempool_config_from_value(const nlohmann::json& value) {
  return from_value(value, opt<mempool>);
}
JResult<std::optional<IdentityConfig>> identity_config_from_value(const nlohmann::json& value) {
  return from_value(value, opt<identity>);
}

std::vector<std::string> unknown_node_config_keys(const nlohmann::json& value, bool key_by_key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  using Aliases = std::vector<std::string_view>;
  const ConfigKeyShape peer = config_key_shape(kBootstrapNode, key_by_key ? Aliases{"gossip"} : Aliases{});
  const ConfigKeyShape validator = config_key_shape(kBootstrapValidator);
  const ConfigKeyShape known_validator = config_key_shape(kKnownValidator);
  const ConfigKeyShape discovery = config_key_shape(kDiscovery, {}, {{"bootstrap_validators", &known_validator}});
  const ConfigKeyShape gossip = config_key_shape(kGossip);
  const ConfigKeyShape network = config_key_shape(kNetwork);
  const ConfigKeyShape stun = config_key_shape(kStunFile);
  const ConfigKeyShape mempool = config_key_shape(kMempool);
  const ConfigKeyShape identity = config_key_shape(kIdentity);
  const ConfigKeyShape top = config_key_shape(kNodeConfig, key_by_key ? Aliases{"gossip_port"} : Aliases{},
                                              {{"bootstrap_nodes", &peer},
                                               {"local_peers", &peer},
                                               {"bootstrap_validators", &validator},
                                               {"validator_discovery", &discovery},
                                               {"gossip", &gossip},
                                               {"network", &network},
                                               {"stun", &stun},
                                               {"mempool", &mempool},
                                               {"identity", &identity},
                                               {"vote_authority", &identity},
                                               {"stake_authority", &identity},
                                               {"withdraw_authority", &identity},
                                               {"fee_payer", &identity}});
  collect_unknown_config_keys(value, top, "", out);
  return out;
}

std::optional<std::vector<std::string>> bootstrap_dns_from_value(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace velta::node
