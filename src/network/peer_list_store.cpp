#include "network/peer_list_store.hpp"

#include <exception>

#include "network/peer_store.hpp"
#include "storage/db_writer.hpp"

namespace velta::network {

DatabasePeerList::DatabasePeerList(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}

runtime::Task<void> DatabasePeerList::save_peers(PeerManager& manager) {
  auto saving = network::save_peers(manager, store_);
  co_await std::move(saving);
}

runtime::Task<void> DatabasePeerList::queue_peers(PeerManager& manager) {
  const storage::DbWriterSender* writer = storage::DB_WRITER.get();
  if (writer == nullptr) co_return;
  Bytes encoded;
  try {
    encoded = blockchain::encode_stored_peers(stored_peer_list(manager));
  } catch (const std::exception&) {
    co_return;  // nothing saved, nothing logged
  }
  storage::WriteBatch batch;
  put_peers_in_batch(batch, std::move(encoded));
  storage::DbWriterCommand command = storage::ApplyBatch{std::move(batch)};
  co_await writer->send_async(command);
}

}  // namespace velta::network
