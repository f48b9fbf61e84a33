#pragma once
// Peers learned through gossip, known at first only by their UDP gossip address: each is kept
// under that address text as its id (an alias that a later QUIC registration from the same
// address merges away). A new record starts at score 50; each further registration refreshes
// its gossip state and last sign of life and adds 1 to its score, up to 100. New records are
// made only while the registry holds fewer than kMaxPeersForUnsolicitedRecords.
//
// After a registration the UDP addresses of all known peers are written as keys (the address
// text, an empty value) of the `peers` column family through the write actor. Writes are
// coalesced: at most one address batch is pending at a time, and it is built from the registry
// when it is written, so registrations meanwhile are folded into the next one.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/peer_manager.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"

namespace velta::storage {
class DbWriterSender;
}

namespace velta::network {

inline constexpr std::int32_t kUdpPeerInitialScore = 50;

class UdpAddressWriter {
 public:
  // Where a batch goes: a writer queue and the `peers` family of the database it writes to.
  struct Target {
    std::shared_ptr<storage::DbWriterSender> writer;
    storage::ColumnFamily family = nullptr;
  };
  // Nothing while the database or its writer is not started (the batch is then dropped).
  using TargetLookup = std::function<std::optional<Target>()>;

  // By default DB_WRITER and the process-wide main database.
  explicit UdpAddressWriter(TargetLookup target = {});

  // Writes the registry's UDP addresses, or folds the request into the write pending now.
  // Returns when this call has nothing more to write; the call that finds no write pending
  // writes until no request is left, one acknowledged batch at a time.
  runtime::Task<void> request(std::shared_ptr<PeerManager> manager);

 private:
  TargetLookup target_;
  std::mutex mutex_;
  bool requested_ = false;
  bool writing_ = false;
};

// The process-wide writer of register_udp_peer.
UdpAddressWriter& udp_address_writer();

// Registers the peer at `text` ("ip:port", IPv6 in brackets, no host names); a text that does
// not parse gives the warning "Invalid UDP address {}: {}" and changes nothing.
runtime::Task<void> register_udp_peer(std::shared_ptr<PeerManager> manager, std::string text);
runtime::Task<void> register_udp_peer(std::shared_ptr<PeerManager> manager, std::string text,
                                      UdpAddressWriter& writer);

}  // namespace velta::network
