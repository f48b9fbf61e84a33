#include "sync/peer_probes.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "blockchain/block_json.hpp"
#include "sync/sync_http_client.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

using probe_json = nlohmann::json;

std::string_view probe_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// An unsigned JSON integer at `key` of an object; nothing for any other value.
std::optional<std::uint64_t> probe_unsigned(const probe_json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> probe_unsigned_at(const probe_json& doc, const char* pointer) {
  const probe_json::json_pointer ptr(pointer);
  if (!doc.contains(ptr)) return std::nullopt;
  const auto& value = doc.at(ptr);
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

bool probe_flag(const probe_json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// The route's status, or its send error, and the body read as JSON (null when it cannot be).
struct ProbeReply {
  unsigned status = 0;
  std::string status_text;
  probe_json document;
  std::optional<std::string> body_error;
  std::optional<std::string> parse_error;
};

runtime::Task<Result<ProbeReply>> probe_get(const SyncHttpClient& client, std::string url) {
  auto sending = sync_http_get(client, std::move(url));
  auto response = co_await std::move(sending);
  if (!response) co_return Err(std::move(response.error()));
  ProbeReply reply;
  reply.status = response->status();
  reply.status_text = response->status_text();
  auto reading = response->read_body(kProbeBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) {
    reply.body_error = body.error();
    co_return reply;
  }
  try {
    reply.document = probe_json::parse(*body);
  } catch (const probe_json::exception& e) {
    reply.parse_error = e.what();
  }
  co_return reply;
}

bool probe_success(unsigned status) { return status >= 200 && status <= 299; }

// A JSON array of blocks from `body`, or the decoder's message.
Result<std::vector<blockchain::Block>> probe_blocks(const std::string& body) {
  auto blocks = blockchain::deserialize_block_list_json(std::string_view(body));
  if (!blocks) return Err(blocks.error().to_string());
  return std::move(*blocks);
}

}  // namespace

std::string normalize_peer_address(std::string_view text) {
  std::string_view rest = probe_trim(text);
  if (rest.size() >= 7 && rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.size() >= 8 && rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<SyncPeerEntry> normalize_sync_peer_entry(std::string_view entry) {
  std::string_view text = probe_trim(entry);
  while (text.starts_with("http://")) text.remove_prefix(7);
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  SyncPeerEntry out;
  std::string_view address = text;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const auto id = probe_trim(text.substr(0, at));
    const auto right = probe_trim(text.substr(at + 1));
    if (!id.empty() && !right.empty()) {
      out.node_id = std::string(id);
      address = right;
    }
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return std::nullopt;
  out.address = std::string(address);
  return out;
}

bool is_low_resource_sync() {
  for (const char* name : {"VELTA_LOW_RESOURCE", "VELTA_LOW_RESOURCE_SYNC"}) {
    const auto text = util::env_text(name);
    if (!text) continue;
    const auto value = util::trim_white_space(*text);
    if (value == "1" || util::equals_ignore_ascii_case(value, "yes") || util::equals_ignore_ascii_case(value, "true")) {
      return true;
    }
  }
  const auto node_type = util::env_text("NODE_TYPE");
  return node_type && util::equals_ignore_ascii_case(util::trim_white_space(*node_type), "rpc");
}

std::uint64_t sync_max_blocks_per_request() {
  if (const auto text = util::env_text("VELTA_SYNC_MAX_BLOCKS_PER_REQUEST")) {
    if (const auto value = util::parse_unsigned_u64(util::trim_white_space(*text))) {
      return std::clamp(*value, kSyncMinBlocksPerRequest, kSyncMaxBlocksPerRequest);
    }
  }
  return is_low_resource_sync() ? kSyncMaxBlocksPerRequestLowResource : kSyncMaxBlocksPerRequest;
}

runtime::Task<Result<PeerTip>> probe_peer_json(std::string peer) {
  auto client = http_sync_client(kPeerJsonProbeTimeout);
  if (!client) co_return Err(std::move(client.error()));

  {  // 1. /api/chain_info
    auto getting = probe_get(*client, fmt::format("http://{}/api/chain_info", peer));
    auto reply = co_await std::move(getting);
    if (!reply) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Peer {} chain_info request failed: {}", peer, reply.error());
    } else if (!probe_success(reply->status)) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Peer {} chain_info returned HTTP {}", peer, reply->status_text);
    } else {
      const auto& doc = reply->document;
      const std::uint64_t height = probe_unsigned(doc, "block_height").value_or(0);
      const std::uint64_t slot = probe_unsigned(doc, "last_block_slot").value_or(0);
      const std::uint64_t chain_len = probe_unsigned(doc, "chain_len").value_or(0);
      const std::uint64_t lowest = probe_unsigned(doc, "lowest_available_index").value_or(0);
      const bool fallback = probe_flag(doc, "fallback");
      std::uint64_t effective = height;
      if (chain_len > 0) {
        const std::uint64_t top = lowest > std::numeric_limits<std::uint64_t>::max() - (chain_len - 1)
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : lowest + (chain_len - 1);
        effective = std::max(height, top);
      }
      if (slot > 0 && effective > 0) {
        if (chain_len == 0) {
          VLOG_DEBUG(kSyncLogTarget,
                     "⚠️ [SYNC] Peer {} chain_info reported chain_len=0 (fallback={}); trusting last_block_slot={} "
                     "height={}",
                     peer, fallback, slot, effective);
        }
        co_return PeerTip{slot, effective};
      }
      if (chain_len == 0 && height == 0) co_return PeerTip{0, 0};
    }
  }
  {  // 2. /health
    auto getting = probe_get(*client, fmt::format("http://{}/health", peer));
    auto reply = co_await std::move(getting);
    if (!reply) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Peer {} /health request failed: {}", peer, reply.error());
    } else if (!probe_success(reply->status)) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Peer {} /health returned HTTP {}", peer, reply->status_text);
    } else {
      const std::uint64_t height = probe_unsigned(reply->document, "block_height").value_or(0);
      const std::uint64_t slot = probe_unsigned(reply->document, "last_block_slot").value_or(0);
      if (height > 0 && slot > 0) co_return PeerTip{slot, height};
      if (height == 0 && slot == 0) co_return PeerTip{0, 0};
    }
  }
  {  // 3. /slot
    auto getting = probe_get(*client, fmt::format("http://{}/slot", peer));
    auto reply = co_await std::move(getting);
    if (!reply) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Peer {} /slot request failed: {}", peer, reply.error());
    } else if (!probe_success(reply->status)) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Peer {} /slot returned HTTP {}", peer, reply->status_text);
    } else {
      const auto& doc = reply->document;
      auto slot = probe_unsigned(doc, "last_block_slot");
      if (!slot) slot = probe_unsigned_at(doc, "/slot_progress/last_block_slot");
      const auto height = probe_unsigned(doc, "block_height");
      if (slot && height && *slot > 0 && *height > 0) co_return PeerTip{*slot, *height};
    }
  }
  // 4. /ledger/slots, whatever its status.
  auto getting = probe_get(*client, fmt::format("http://{}/ledger/slots", peer));
  auto reply = co_await std::move(getting);
  if (!reply) co_return Err(std::move(reply.error()));
  if (reply->body_error) co_return Err(*reply->body_error);
  if (reply->parse_error) co_return Err(*reply->parse_error);
  auto slot = probe_unsigned(reply->document, "last_block_slot");
  if (!slot) slot = probe_unsigned(reply->document, "current_slot");
  const auto height = probe_unsigned(reply->document, "block_height");
  if (slot && height) co_return PeerTip{*slot, *height};
  co_return Err(std::string("No last_block_slot/block_height in peer response"));
}

runtime::Task<std::optional<std::string>> probe_peer_latest_block_hash(std::string peer) {
  auto client = http_sync_client(kLatestHashProbeTimeout);
  if (!client) co_return std::nullopt;
  auto getting = probe_get(*client, fmt::format("http://{}/health", peer));
  auto reply = co_await std::move(getting);
  if (!reply || !probe_success(reply->status) || reply->body_error || reply->parse_error) co_return std::nullopt;
  const auto& doc = reply->document;
  if (!doc.is_object()) co_return std::nullopt;
  auto it = doc.find("latest_block_hash");
  if (it == doc.end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

runtime::Task<std::optional<nlohmann::json>> curl_json_probe(std::string peer, std::string path,
                                                             std::chrono::nanoseconds timeout) {
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  std::string_view address = probe_trim(peer);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  const std::string url = fmt::format("http://{}{}", address, path);
  if (auto client = http_sync_client(timeout)) {
    auto getting = probe_get(*client, url);
    auto reply = co_await std::move(getting);
    if (!reply) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Failed JSON probe {}: {}", url, reply.error());
    } else if (!probe_success(reply->status)) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] JSON probe {} returned HTTP {}", url, reply->status_text);
    } else if (!reply->body_error && !reply->parse_error) {
      co_return std::move(reply->document);
    }
  }
  auto running = curl_fetch(url, timeout, kProbeBodyLimit);
  auto output = co_await std::move(running);
  Result<probe_json> parsed = Err(std::string());
  if (!output) {
    parsed = Err(std::move(output.error()));
  } else {
    try {
      parsed = probe_json::parse(*output);
    } catch (const probe_json::exception& e) {
      parsed = Err(fmt::format("failed to parse curl JSON response from {}: {}", url, e.what()));
    }
  }
  if (!parsed) {
    VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] curl JSON probe failed for {}: {}", url, parsed.error());
    co_return std::nullopt;
  }
  VLOG_WARN(kSyncLogTarget, "🧰 [SYNC] curl recovered JSON probe {}", url);
  co_return std::move(*parsed);
}

std::optional<std::string> peer_node_id_from_json(const nlohmann::json& document) {
  auto pick = [](const probe_json& value) -> std::optional<std::string> {
    if (!value.is_string()) return std::nullopt;
    const auto text = probe_trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  };
  const probe_json::json_pointer nested("/node/node_id");
  if (document.contains(nested)) {
    if (auto found = pick(document.at(nested))) return found;
  }
  if (!document.is_object()) return std::nullopt;
  for (const char* key : {"node_id", "validator_id", "pubkey", "id"}) {
    auto it = document.find(key);
    if (it == document.end()) continue;
    if (auto found = pick(*it)) return found;
  }
  return std::nullopt;
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_by_slot(std::string peer, std::uint64_t from,
                                                                          std::uint64_t to) {
  const std::string address = normalize_peer_address(peer);
  const std::string url = fmt::format("http://{}/api/blocks_by_slot?from={}&to={}", address, from, to);
  VLOG_INFO(kSyncLogTarget, "🔄 [HTTP SYNC] Requesting blocks by slot {}-{} from peer {}", from, to, address);
  auto client = http_sync_client(kBlocksBySlotTimeout);
  if (!client) co_return Err(std::move(client.error()));
  std::string first_error;
  {
    auto sending = sync_http_get(*client, url);
    auto response = co_await std::move(sending);
    if (!response) {
      first_error = fmt::format("in-process HTTP fetch from {} failed: {}", address, response.error());
    } else if (!response->success()) {
      first_error = fmt::format("Peer {} returned HTTP {}", address, response->status_text());
    } else {
      auto reading = response->read_body(kBlockListBodyLimit);
      auto body = co_await std::move(reading);
      auto blocks = body ? probe_blocks(*body) : Result<std::vector<blockchain::Block>>(Err(body.error()));
      if (blocks) co_return std::move(*blocks);
      first_error = fmt::format("failed to parse block response from {}: {}", address, blocks.error());
    }
  }
  VLOG_DEBUG(kSyncLogTarget, "⚠️ [HTTP SYNC] {}. Trying curl fallback for slots {}-{}.", first_error, from, to);
  auto running = curl_fetch(url, kBlocksBySlotTimeout, kBlockListBodyLimit);
  auto output = co_await std::move(running);
  Result<std::vector<blockchain::Block>> recovered = Err(std::string());
  if (!output) {
    recovered = Err(std::move(output.error()));
  } else if (auto blocks = probe_blocks(*output)) {
    recovered = std::move(*blocks);
  } else {
    recovered = Err(fmt::format("failed to parse curl JSON response from {}: {}", url, blocks.error()));
  }
  if (!recovered) co_return Err(fmt::format("{}; curl fallback failed: {}", first_error, recovered.error()));
  VLOG_WARN(kSyncLogTarget, "🧰 [HTTP SYNC] curl recovered {} canonical block(s) from {} for slots {}-{}",
            recovered->size(), address, from, to);
  co_return std::move(*recovered);
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_by_height(std::string peer, std::uint64_t from,
                                                                            std::uint64_t to) {
  const std::string url = fmt::format("http://{}/api/blocks_by_height?from={}&to={}", peer, from, to);
  VLOG_INFO(kSyncLogTarget, "🔄 [SYNC] Requesting blocks #{}-{} from peer {}", from, to, peer);
  auto client = http_sync_client(kBlocksByHeightTimeout);
  if (!client) co_return Err(std::move(client.error()));
  auto sending = sync_http_get(*client, url);
  auto response = co_await std::move(sending);
  if (!response) co_return Err(std::move(response.error()));
  if (!response->success()) {
    VLOG_WARN(kSyncLogTarget, "⚠️  [SYNC] Height-based API returned {}, trying slot-based fallback",
              response->status_text());
    co_return Err(fmt::format("Peer returned status: {}", response->status_text()));
  }
  auto reading = response->read_body(kBlockListBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) co_return Err(std::move(body.error()));
  auto blocks = probe_blocks(*body);
  if (!blocks) co_return Err(std::move(blocks.error()));
  VLOG_INFO(kSyncLogTarget, "✅ [SYNC] Received {} blocks (by height) from {}", blocks->size(), peer);
  co_return std::move(*blocks);
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_block_by_hash(std::string peer, std::string hash) {
  const std::string address = normalize_peer_address(peer);
  auto client = http_sync_client(kBlockByHashTimeout);
  if (!client) co_return Err(std::move(client.error()));
  auto sending =
      sync_http_get(*client, fmt::format("http://{}/api/block_by_hash?hash={}", address, percent_encode_query(hash)));
  auto response = co_await std::move(sending);
  if (!response) co_return Err(fmt::format("block_by_hash fetch from {} failed: {}", address, response.error()));
  if (!response->success()) co_return Err(fmt::format("Peer {} returned HTTP {}", address, response->status_text()));
  auto reading = response->read_body(kBlockListBodyLimit);
  auto body = co_await std::move(reading);
  auto blocks = body ? probe_blocks(*body) : Result<std::vector<blockchain::Block>>(Err(body.error()));
  if (!blocks) co_return Err(fmt::format("failed to parse block_by_hash response from {}: {}", address, blocks.error()));
  co_return std::move(*blocks);
}

}  // namespace velta::sync
