#pragma once
// BlockchainError: the shared error value of chain, storage, execution, admission and
// network code. Each kind has a fixed text form; a value leaves the process only as text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "network/gossip_error.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

enum class BlockchainErrorKind : std::uint8_t {
  InvalidBlock = 0,
  InvalidTransaction = 1,
  Database = 2,
  Validation = 3,
  Io = 4,
  Serialization = 5,
  Signature = 6,
  ContractExecutionError = 7,
  BalanceOverflow = 8,
  AccountNotFound = 9,
  Network = 10,
  Peer = 11,
  InvalidSignature = 12,
  DuplicateTransaction = 13,
  InsufficientBalance = 14,
  TxReplayDetected = 15,
  RocksDB = 16,
  CFNotFound = 17,
  InsufficientFee = 18,
  Generic = 19,
  Storage = 20,
  Gossip = 21,
  Pipeline = 22,
  Recovery = 23,
};
inline constexpr std::size_t kBlockchainErrorKindCount = 24;

std::string_view blockchain_error_kind_name(BlockchainErrorKind kind);

enum class PeerAddrErrorKind : std::uint8_t {
  InvalidFormat = 0,
  PortOutOfRange = 1,
  ReservedIp = 2,
  ConnectionFailed = 3,  // detail
};

// Error of a peer socket address.
struct PeerAddrError {
  PeerAddrErrorKind kind = PeerAddrErrorKind::InvalidFormat;
  std::string detail;

  bool operator==(const PeerAddrError&) const = default;

  std::string to_string() const;
  std::string debug_string() const;
};

// Operating-system I/O error: the code and, when given, the message to show instead of
// the code's own.
struct IoError {
  std::error_code code;
  std::string message;

  std::string to_string() const { return message.empty() ? code.message() : message; }
};

class BlockchainError {
 public:
  // Builds a kind whose payload is a text. `kind` must be a text kind (not Io, Peer,
  // InsufficientFee or Gossip).
  BlockchainError(BlockchainErrorKind kind, std::string text);

  static BlockchainError io(std::error_code code, std::string message = {});
  static BlockchainError io(std::shared_ptr<const IoError> error);
  static BlockchainError peer(PeerAddrError error);
  static BlockchainError gossip(network::GossipError error);
  static BlockchainError insufficient_fee(std::uint64_t provided, std::uint64_t required);

  BlockchainErrorKind kind() const { return kind_; }
  // The text payload; empty for the four kinds without one.
  const std::string& text() const;
  // Wrapped errors; nullptr unless the kind matches.
  const IoError* io_error() const;
  const PeerAddrError* peer_error() const;
  const network::GossipError* gossip_error() const;
  // InsufficientFee amounts; 0 for other kinds.
  std::uint64_t provided() const;
  std::uint64_t required() const;

  // The underlying cause: the wrapped error of Io, Peer and Gossip, nothing otherwise.
  using Cause = std::variant<std::monostate, const IoError*, const PeerAddrError*, const network::GossipError*>;
  Cause cause() const;

  // Text form ("Invalid block: ...").
  std::string to_string() const;
  void append_to(std::string& out) const;
  // Diagnostic form (variant name and payload, texts quoted and escaped).
  std::string debug_string() const;

 private:
  struct Fee {
    std::uint64_t provided = 0;
    std::uint64_t required = 0;
  };
  using Payload = std::variant<std::string, std::shared_ptr<const IoError>, PeerAddrError, network::GossipError, Fee>;

  struct WrapTag {};
  BlockchainError(WrapTag, BlockchainErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  BlockchainErrorKind kind_;
  Payload payload_;
};

// Success or a BlockchainError.
using BlockchainStatus = Result<std::monostate, BlockchainError>;

}  // namespace velta::blockchain
