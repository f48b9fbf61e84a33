#pragma once
// Certificate pins learned on first use: the pin file record, its reader and writer, the
// process-wide cache of pin files with ordered background saves, and the pin checks and
// node-id binding that the QUIC certificate verifiers and handshakes call.
//
// Pin files live at "data/validator_{label}/pins.json" (relative to the working folder):
//   {"entries": {"<addr>": {"addr", "sha256_fp", "learned_at", "last_seen", "node_id"}}}
// Every access goes through one PinStoreCache: each file is read at most once per cache,
// callers get copies, and a read-change-save of one file is serialised. A save updates the
// cache first and hands the store to that file's one saver thread, which writes the newest
// store handed to it (temporary file, fsync, rename); older stores still waiting are dropped.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

struct PinRecord {
  std::string addr;       // the pin key: "ip:port" ("[v6]:port"), or a TLS server name
  std::string sha256_fp;  // 64 lowercase hex digits of SHA-256(DER); empty: no usable pin
  std::uint64_t learned_at = 0;        // Unix seconds
  std::uint64_t last_seen = 0;         // Unix seconds
  std::optional<std::string> node_id;  // bound by a handshake; null until then

  bool operator==(const PinRecord&) const = default;
};

struct PinStore {
  std::map<std::string, PinRecord> entries;

  bool operator==(const PinStore&) const = default;

  // Reads a pin file; a missing, unreadable or invalid file is an empty store (no log).
  static PinStore load(const std::string& path);
  // Creates the parent folders and replaces the file with the written store; a failure is
  // logged ("Failed to write TOFU pin store {}: {}") and returned.
  static Status save(const PinStore& store, const std::string& path);
};

// The reading rules: an object with one "entries" member (other members skipped) or an array
// whose only element is the entries map; within the map a repeated key keeps the later
// record; a record needs addr, sha256_fp, learned_at and last_seen (u64 integers), node_id
// may be absent or null; only white space around the value. Nothing on any deviation.
std::optional<PinStore> parse_pin_store(std::string_view text);
// Two-space indented JSON, record members in declaration order, entries by key.
std::string write_pin_store(const PinStore& store);
// PinStore::load.
PinStore load_pin_store(const std::string& path);

inline constexpr std::string_view kGlobalPinLabel = "global";
// "data/validator_{label}/pins.json".
std::string pin_file_path(std::string_view label);
// The pin text of a certificate digest: 64 lowercase hex digits.
std::string pin_fingerprint_hex(const Hash32& cert_digest);

// Rejected node-id bindings: a pinned address whose handshake reported another node id
// (the pin check below, and the handshake's own identity binding check).
inline std::atomic<std::uint64_t> IDENTITY_BINDING_FAILURES{0};

class PinStoreCache {
 public:
  // Pin paths are resolved under `root` (empty: the working folder); cache keys are the
  // path texts as given.
  explicit PinStoreCache(std::filesystem::path root = {});
  // Lets every handed-over store land on disk, then stops the savers.
  ~PinStoreCache();
  PinStoreCache(const PinStoreCache&) = delete;
  PinStoreCache& operator=(const PinStoreCache&) = delete;

  // A copy of the cached store of `path`, reading the file on the first lookup.
  PinStore load(const std::string& path);
  // Replaces the cached store of `path`, then hands it to the path's saver.
  void save(const std::string& path, const PinStore& store);
  // Load, `change` the copy, and save it when `change` returns true, with no other update
  // of the same path in between.
  void update(const std::string& path, const std::function<bool(PinStore&)>& change);
  // Waits until every store handed to a saver so far is on disk (or failed).
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide cache (PIN_STORE_CACHE), created on first use, relative to the working
// folder.
PinStoreCache& pin_store_cache();
PinStore load_pin_store_cached(const std::string& path);
void save_pin_store_cached(const std::string& path, const PinStore& store);

// Puts `record` under `key` in the "global" store and saves it.
void record_tofu_pin(const std::string& key, const PinRecord& record, PinStoreCache& cache = pin_store_cache());

// ALLOW_TOFU_PIN_ROTATION trimmed and lowered is "1", "true" or "yes"; read at every call.
bool tofu_rotation_allowed();

// The certificate check of a labelled client: pins of the file `pin_path`, keyed by the TLS
// server name. Learns an unknown name, confirms a match, replaces an empty pin, rotates a
// changed one when tofu_rotation_allowed, and otherwise fails with "TOFU pin mismatch"
// (nothing written).
Status check_tofu_pin(const std::string& pin_path, const std::string& server_name, const Hash32& cert_digest,
                      PinStoreCache& cache = pin_store_cache());

// The certificate check of a per-peer client: pins of the "global" file keyed by the peer
// address text. As check_tofu_pin, except that a pin not bound to a node id is replaced on
// any change.
Status check_peer_tofu_pin(const std::string& peer_key, const Hash32& cert_digest,
                           PinStoreCache& cache = pin_store_cache());

// After a handshake: binds the pin of `peer_addr` ("ip:port", IPv6 in brackets) to `node_id`
// in the file of `label`, then in the "global" file. A pin bound to another node id fails
// with "TOFU identity mismatch" and raises IDENTITY_BINDING_FAILURES; an address pinned in
// neither file succeeds and writes nothing.
Status bind_node_id(std::string_view label, const std::string& peer_addr, const std::string& node_id,
                    PinStoreCache& cache = pin_store_cache());

}  // namespace velta::network
