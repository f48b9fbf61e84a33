#include "network/shred_receiver.hpp"

#include "blockchain/block_from_shreds.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::network {

namespace {

constexpr const char* kShredLog = "velta_blockchain::network::shreds";

std::string long_shred_hash(const Hash32& h) { return util::hex_encode(ByteView(h).first(8)); }

}  // namespace

ShredInsert ShredReceiver::insert(shred::Shred shred) {
  if (!blockchain::shred_fits_layout(shred)) return ShredRefused{};
  std::lock_guard lock(mutex_);
  const Hash32 key = shred.block_hash;
  if (completed_.contains(key)) return ShredStored{};
  auto entry = incomplete_.find(key);
  if (entry == incomplete_.end()) {
    if (incomplete_.size() >= kShredReceiverMaxIncomplete) {
      auto fewest = incomplete_.begin();
      for (auto it = incomplete_.begin(); it != incomplete_.end(); ++it) {
        if (it->second.size() < fewest->second.size()) fewest = it;
      }
      VLOG_WARN(kShredLog, "🛡️ [SHRED-RX] Incomplete shred map at capacity ({}), evicting least-progress entry",
                kShredReceiverMaxIncomplete);
      incomplete_.erase(fewest);
    }
    entry = incomplete_.emplace(key, std::map<std::uint32_t, shred::Shred>{}).first;
  }
  const std::uint32_t index = shred.index;
  entry->second.insert_or_assign(index, std::move(shred));
  const std::size_t held = entry->second.size();
  VLOG_INFO(kShredLog, "📥 Shred {}/{} received for block {}", held, blockchain::kShredDataShards,
            long_shred_hash(key));
  if (held < blockchain::kShredDataShards) return ShredStored{};
  auto block = blockchain::decode_block_from_shreds(entry->second);
  if (!block) return ShredFailed{std::move(block).error()};
  incomplete_.erase(entry);
  if (completed_.insert(key).second) {
    completion_order_.push_back(key);
    if (completion_order_.size() > kShredReceiverCompletedMemory) {
      completed_.erase(completion_order_.front());
      completion_order_.pop_front();
    }
  }
  return std::move(*block);
}

std::size_t ShredReceiver::incomplete_blocks() const {
  std::lock_guard lock(mutex_);
  return incomplete_.size();
}

}  // namespace velta::network
