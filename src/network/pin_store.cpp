#include "network/pin_store.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "runtime/thread.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/replace_file.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr std::string_view kPinLogTarget = "velta_blockchain";
constexpr const char* kPinRotationVariable = "ALLOW_TOFU_PIN_ROTATION";

const json::RecordTable<PinRecord, 5> kPinRecordTable{
    "PinRecord",
    {{
        {"addr", json::Presence::Required,
         [](json::Reader& r, PinRecord& p) { return json::assign(p.addr, json::read_text(r)); }, nullptr},
        {"sha256_fp", json::Presence::Required,
         [](json::Reader& r, PinRecord& p) { return json::assign(p.sha256_fp, json::read_text(r)); }, nullptr},
        {"learned_at", json::Presence::Required,
         [](json::Reader& r, PinRecord& p) { return json::assign(p.learned_at, json::read_u64(r)); }, nullptr},
        {"last_seen", json::Presence::Required,
         [](json::Reader& r, PinRecord& p) { return json::assign(p.last_seen, json::read_u64(r)); }, nullptr},
        {"node_id", json::Presence::Optional,
         [](json::Reader& r, PinRecord& p) {
           return json::assign(p.node_id, json::read_optional(r, [](json::Reader& x) { return json::read_text(x); }));
         },
         nullptr},
    }}};

// The entries map: every member a record; a repeated key keeps the later record.
json::JResult<std::map<std::string, PinRecord>> pin_read_entries(json::Reader& r) {
  if (auto st = r.enter_object("a map"); !st) return Err(std::move(st.error()));
  std::map<std::string, PinRecord> entries;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Err(std::move(key.error()));
    if (!key->has_value()) return entries;
    auto record = json::read_record(r, kPinRecordTable);
    if (!record) return Err(std::move(record.error()));
    entries[std::move(**key)] = std::move(*record);
  }
}

json::JResult<PinStore> pin_read_store(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return Err(std::move(kind.error()));
  PinStore store;
  if (*kind == json::Kind::Object) {
    if (auto st = r.enter_object("struct PinStore"); !st) return Err(std::move(st.error()));
    bool seen = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return Err(std::move(key.error()));
      if (!key->has_value()) break;
      if (**key != "entries") {
        if (auto st = r.skip_value(json::SkipDepth::Unlimited); !st) return Err(std::move(st.error()));
        continue;
      }
      if (seen) return Err(r.error("duplicate field `entries`"));
      if (auto st = json::assign(store.entries, pin_read_entries(r)); !st) return Err(std::move(st.error()));
      seen = true;
    }
    if (!seen) return Err(r.error("missing field `entries`"));
    return store;
  }
  if (*kind == json::Kind::Array) {
    if (auto st = r.enter_array("struct PinStore"); !st) return Err(std::move(st.error()));
    auto more = r.next_element();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return Err(r.error(json::invalid_length_message(0, "struct PinStore with 1 element")));
    if (auto st = json::assign(store.entries, pin_read_entries(r)); !st) return Err(std::move(st.error()));
    if (auto st = r.end_array(); !st) return Err(std::move(st.error()));
    return store;
  }
  return Err(r.invalid_type("struct PinStore"));
}

// The path's bytes as text, each invalid UTF-8 byte replaced by U+FFFD.
std::string pin_cache_key(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x80) {
      out.push_back(path[i++]);
      continue;
    }
    const std::size_t len = util::utf8_sequence_length(path, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(path, i, len);
      i += len;
    }
  }
  return out;
}

std::string pin_resolve(const std::filesystem::path& root, const std::string& path) {
  return root.empty() ? path : (root / path).string();
}

// One pin file's writer: a thread that writes the newest store handed to it. Without a
// thread (it could not be started) the caller writes.
class PinFileSaver {
 public:
  explicit PinFileSaver(std::string file) : file_(std::move(file)) {
    auto started = runtime::spawn_thread(runtime::ThreadOptions{"tofu-save"}, [this] { run(); });
    if (started) thread_ = std::move(*started);
  }
  ~PinFileSaver() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void submit(PinStore store) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
      (void)PinStore::save(store, file_);
      return;
    }
    pending_ = std::move(store);
    wake_.notify_all();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_ && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || stop_; });
      if (!pending_) return;  // stopping with nothing left to write
      PinStore store = std::move(*pending_);
      pending_.reset();
      writing_ = true;
      lock.unlock();
      (void)PinStore::save(store, file_);
      lock.lock();
      writing_ = false;
      if (!pending_) idle_.notify_all();
    }
  }

  const std::string file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<PinStore> pending_;
  bool writing_ = false;
  bool stop_ = false;
  runtime::NativeThread thread_;
};

PinRecord pin_fresh(const std::string& key, std::string fingerprint, std::uint64_t now) {
  return PinRecord{key, std::move(fingerprint), now, now, std::nullopt};
}

}  // namespace

std::optional<PinStore> parse_pin_store(std::string_view text) {
  auto store = json::read_whole_text(text, pin_read_store);
  if (!store) return std::nullopt;
  return std::move(*store);
}

std::string write_pin_store(const PinStore& store) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [key, record] : store.entries) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["addr"] = record.addr;
    value["sha256_fp"] = record.sha256_fp;
    value["learned_at"] = record.learned_at;
    value["last_seen"] = record.last_seen;
    value["node_id"] = record.node_id ? nlohmann::ordered_json(*record.node_id) : nlohmann::ordered_json(nullptr);
    entries[key] = std::move(value);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["entries"] = std::move(entries);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PinStore PinStore::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parse_pin_store(text.str()).value_or(PinStore{});
}

Status PinStore::save(const PinStore& store, const std::string& path) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // a failure shows in the write
  auto written = util::replace_file_contents(path, std::string_view(write_pin_store(store)));
  if (!written) VLOG_ERROR(kPinLogTarget, "Failed to write TOFU pin store {}: {}", path, written.error());
  return written;
}

PinStore load_pin_store(const std::string& path) { return PinStore::load(path); }

std::string pin_file_path(std::string_view label) { return fmt::format("data/validator_{}/pins.json", label); }

std::string pin_fingerprint_hex(const Hash32& cert_digest) { return util::hex_encode(cert_digest); }

struct PinStoreCache::Impl {
  std::filesystem::path root;
  // Guards stores and savers; a saver's own lock is taken inside it, never the reverse.
  std::mutex mutex;
  std::unordered_map<std::string, PinStore> stores;
  std::unordered_map<std::string, std::unique_ptr<PinFileSaver>> savers;
  // One lock per path for read-change-save sequences.
  std::mutex update_locks_mutex;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> update_locks;

  std::mutex& update_lock(const std::string& key) {
    std::lock_guard lock(update_locks_mutex);
    auto& slot = update_locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }
};

PinStoreCache::PinStoreCache(std::filesystem::path root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
}

PinStoreCache::~PinStoreCache() {
  flush();
  impl_->savers.clear();
}

PinStore PinStoreCache::load(const std::string& path) {
  const std::string key = pin_cache_key(path);
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->stores.find(key);
  if (it == impl_->stores.end()) {
    it = impl_->stores.emplace(key, PinStore::load(pin_resolve(impl_->root, path))).first;
  }
  return it->second;
}

void PinStoreCache::save(const std::string& path, const PinStore& store) {
  const std::string key = pin_cache_key(path);
  std::lock_guard lock(impl_->mutex);
  impl_->stores[key] = store;
  auto& saver = impl_->savers[key];
  if (!saver) saver = std::make_unique<PinFileSaver>(pin_resolve(impl_->root, path));
  // Handed over under the cache lock, so the saver sees stores in the order of the cache.
  saver->submit(store);
}

void PinStoreCache::update(const std::string& path, const std::function<bool(PinStore&)>& change) {
  std::lock_guard serial(impl_->update_lock(pin_cache_key(path)));
  PinStore copy = load(path);
  if (change(copy)) save(path, copy);
}

void PinStoreCache::flush() {
  std::vector<PinFileSaver*> savers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, saver] : impl_->savers) savers.push_back(saver.get());
  }
  for (auto* saver : savers) saver->flush();
}

PinStoreCache& pin_store_cache() {
  // Never destroyed: a saver thread may still be writing while the process exits.
  static PinStoreCache* const cache = new PinStoreCache();
  return *cache;
}

PinStore load_pin_store_cached(const std::string& path) { return pin_store_cache().load(path); }

void save_pin_store_cached(const std::string& path, const PinStore& store) { pin_store_cache().save(path, store); }

void record_tofu_pin(const std::string& key, const PinRecord& record, PinStoreCache& cache) {
  cache.update(pin_file_path(kGlobalPinLabel), [&](PinStore& store) {
    store.entries[key] = record;
    return true;
  });
}

bool tofu_rotation_allowed() {
  auto text = util::env_text(kPinRotationVariable);
  if (!text) return false;
  const std::string_view value = util::trim_white_space(*text);
  return value == "1" || util::equals_ignore_ascii_case(value, "true") || util::equals_ignore_ascii_case(value, "yes");
}

namespace {

// The two verifiers differ in their key and file, in what counts as a replaceable pin (the
// per-peer one also replaces a pin no handshake has bound) and in their log lines.
enum class PinVerifier { labelled, per_peer };

Status pin_check(PinVerifier verifier, PinStoreCache& cache, const std::string& path, const std::string& key,
                 const Hash32& cert_digest) {
  const std::string observed = pin_fingerprint_hex(cert_digest);
  const bool per_peer = verifier == PinVerifier::per_peer;
  bool accepted = true;
  cache.update(path, [&](PinStore& store) {
    const std::uint64_t now = util::unix_seconds();
    auto it = store.entries.find(key);
    if (it == store.entries.end()) {
      store.entries[key] = pin_fresh(key, observed, now);
      VLOG_INFO(kPinLogTarget, "🔒 TOFU learned pin for {}", key);
      return true;
    }
    PinRecord& pin = it->second;
    if (pin.sha256_fp == observed) {
      pin.last_seen = now;
      return true;
    }
    if (pin.sha256_fp.empty() || (per_peer && !pin.node_id)) {
      if (per_peer) {
        VLOG_WARN(kPinLogTarget, "🔁 TOFU replacing stale/empty pin for {}: expected={}, observed={}", key,
                  pin.sha256_fp, observed);
      } else {
        VLOG_WARN(kPinLogTarget, "🔁 TOFU replacing empty pin for {}: expected={}, observed={}", key, pin.sha256_fp,
                  observed);
      }
      pin = pin_fresh(key, observed, now);
      return true;
    }
    if (tofu_rotation_allowed()) {
      if (per_peer) {
        VLOG_WARN(kPinLogTarget,
                  "[TOFU] Certificate pin rotating for peer {} (addr={}). If unexpected, investigate network "
                  "security. old_fp={} new_fp={}",
                  pin.node_id.value_or(""), key, pin.sha256_fp, observed);
      } else {
        VLOG_WARN(kPinLogTarget, "🔁 TOFU rotating pin for private peer {}: expected={}, observed={}", key,
                  pin.sha256_fp, observed);
      }
      pin.addr = key;
      pin.sha256_fp = observed;
      pin.last_seen = now;
      return true;
    }
    VLOG_ERROR(kPinLogTarget, "🚨 TOFU pin mismatch for {}: expected={}, observed={}", key, pin.sha256_fp, observed);
    accepted = false;
    return false;
  });
  if (!accepted) return Err("TOFU pin mismatch");
  return {};
}

}  // namespace

Status check_tofu_pin(const std::string& pin_path, const std::string& server_name, const Hash32& cert_digest,
                      PinStoreCache& cache) {
  return pin_check(PinVerifier::labelled, cache, pin_path, server_name, cert_digest);
}

Status check_peer_tofu_pin(const std::string& peer_key, const Hash32& cert_digest, PinStoreCache& cache) {
  return pin_check(PinVerifier::per_peer, cache, pin_file_path(kGlobalPinLabel), peer_key, cert_digest);
}

namespace {

enum class PinBinding { not_bound, bound, mismatch };

PinBinding pin_bind_in_store(PinStoreCache& cache, const std::string& path, const std::string& addr,
                             const std::string& node_id) {
  PinBinding outcome = PinBinding::not_bound;
  cache.update(path, [&](PinStore& store) {
    auto it = store.entries.find(addr);
    if (it == store.entries.end()) return false;
    PinRecord& pin = it->second;
    if (pin.node_id && *pin.node_id != node_id) {
      VLOG_ERROR(kPinLogTarget, "🚨 TOFU identity mismatch at {}: pinned node_id={} but handshake reported {}", addr,
                 *pin.node_id, node_id);
      IDENTITY_BINDING_FAILURES.fetch_add(1, std::memory_order_relaxed);
      outcome = PinBinding::mismatch;
      return false;
    }
    pin.node_id = node_id;
    pin.last_seen = util::unix_seconds();
    outcome = PinBinding::bound;
    return true;
  });
  return outcome;
}

}  // namespace

Status bind_node_id(std::string_view label, const std::string& peer_addr, const std::string& node_id,
                    PinStoreCache& cache) {
  const PinBinding own = pin_bind_in_store(cache, pin_file_path(label), peer_addr, node_id);
  if (own == PinBinding::mismatch) return Err("TOFU identity mismatch");
  const PinBinding global = pin_bind_in_store(cache, pin_file_path(kGlobalPinLabel), peer_addr, node_id);
  if (global == PinBinding::mismatch) return Err("TOFU identity mismatch");
  if (own == PinBinding::not_bound && global == PinBinding::not_bound) {
    VLOG_DEBUG(kPinLogTarget, "🕒 TOFU node-id binding deferred for {} -> {} (pin not learned yet)", peer_addr, node_id);
  }
  return {};
}

}  // namespace velta::network
