#pragma once
// The proof-of-history handle: the entry history, the node's PoH store, the current hash and
// the tick channel. Made once at start-up (open_poh_store) and shared by the tick tasks,
// block generation and start-up.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::poh {

inline constexpr std::size_t kPohTickChannelCapacity = 1024;

// One history entry; every hash this node makes is 32 bytes, a snapshot may carry others.
struct PohEntry {
  Bytes hash;
  std::uint64_t sequence = 0;
  bool operator==(const PohEntry&) const = default;
};

// A tick carries nothing: ticks only pace the slot manager.
struct PohTick {};

// The open store (RocksDB) behind the handle; defined where the store is opened.
struct PohStore;

class PohService {
 public:
  PohService(std::vector<PohEntry> history, std::unique_ptr<PohStore> store, Hash32 current_hash);
  ~PohService();
  PohService(const PohService&) = delete;
  PohService& operator=(const PohService&) = delete;

  std::vector<PohEntry> history() const;
  void replace_history(std::vector<PohEntry> entries);
  std::optional<PohEntry> latest_entry() const;

  Hash32 current_hash() const;

  runtime::BroadcastSender<PohTick>& tick_sender() { return tick_sender_; }

 private:
  mutable std::mutex history_mutex_;
  std::vector<PohEntry> history_;
  std::unique_ptr<PohStore> store_;
  mutable std::mutex current_hash_mutex_;
  Hash32 current_hash_;
  runtime::BroadcastSender<PohTick> tick_sender_{kPohTickChannelCapacity};
};

// A copy of the current hash.
inline Hash32 current_poh_hash(const PohService& service) { return service.current_hash(); }
// A copy of the last history entry; none when the history is empty.
inline std::optional<PohEntry> latest_poh_entry(const PohService& service) { return service.latest_entry(); }

}  // namespace velta::poh
