#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/error.hpp"

namespace velta::blockchain {
namespace {

using network::GossipError;
using K = BlockchainErrorKind;

TEST(BlockchainError, TextForms) {
  struct Case {
    BlockchainError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {BlockchainError(K::InvalidBlock, "x"), "Invalid block: x"},
      {BlockchainError(K::InvalidTransaction, "x"), "Invalid transaction: x"},
      {BlockchainError(K::Database, "RocksDB error: disk"), "Database error: RocksDB error: disk"},
      {BlockchainError(K::Validation, "x"), "Validation error: x"},
      {BlockchainError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory"},
      {BlockchainError::io(std::error_code(), "broken pipe"), "IO error: broken pipe"},
      {BlockchainError(K::Serialization, "x"), "Serialization error: x"},
      {BlockchainError(K::Signature, "x"), "Signature error: x"},
      {BlockchainError(K::ContractExecutionError, "x"), "Contract execution error: x"},
      {BlockchainError(K::BalanceOverflow, "x"), "Balance overflow: x"},
      {BlockchainError(K::AccountNotFound, "x"), "Account not found: x"},
      {BlockchainError(K::Network, "x"), "Network error: x"},
      {BlockchainError::peer({PeerAddrErrorKind::InvalidFormat, ""}), "Peer error: invalid socket address format"},
      {BlockchainError::peer({PeerAddrErrorKind::PortOutOfRange, ""}),
       "Peer error: port out of allowed range (8001\u20118990 or 9001\u20119990)"},
      {BlockchainError::peer({PeerAddrErrorKind::ReservedIp, ""}), "Peer error: reserved or multicast IP address"},
      {BlockchainError::peer({PeerAddrErrorKind::ConnectionFailed, "timeout"}),
       "Peer error: connection failed: timeout"},
      {BlockchainError(K::InvalidSignature, "x"), "Invalid signature: x"},
      {BlockchainError(K::DuplicateTransaction, "x"), "Duplicate transaction: x"},
      {BlockchainError(K::InsufficientBalance, "x"), "Insufficient balance: x"},
      {BlockchainError(K::TxReplayDetected, "x"), "Transaction replay detected: x"},
      {BlockchainError(K::RocksDB, "x"), "RocksDB error: x"},
      {BlockchainError(K::CFNotFound, "BLOCKS_CF column family missing"),
       "Column family not found: BLOCKS_CF column family missing"},
      {BlockchainError::insufficient_fee(0, 18446744073709551615u),
       "Insufficient fee: provided 0, required 18446744073709551615"},
      {BlockchainError(K::Generic, "x"), "x"},
      {BlockchainError(K::Storage, "x"), "Storage error: x"},
      {BlockchainError::gossip(GossipError::no_peers_available()),
       "Gossip error: No peers available for gossip broadcast"},
      {BlockchainError(K::Pipeline, "x"), "Pipeline error: x"},
      {BlockchainError(K::Recovery, "line\nbreak"), "Recovery error: line\nbreak"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text) << blockchain_error_kind_name(c.error.kind());
  }
  // The hyphens of the port range are U+2011, not ASCII.
  EXPECT_NE(BlockchainError::peer({PeerAddrErrorKind::PortOutOfRange, ""}).to_string().find("8001\xE2\x80\x91"),
            std::string::npos);
}

TEST(GossipError, TextForms) {
  std::vector<GossipError> four = {GossipError::no_connected_peers(), GossipError::send_failed("p1", "e1"),
                                   GossipError::task_join("j"), GossipError::no_futures_created()};
  struct Case {
    GossipError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {GossipError::no_peers_available(), "No peers available for gossip broadcast"},
      {GossipError::no_connected_peers(), "No connected peers available"},
      {GossipError::serialization_failed("x"), "Failed to serialize gossip message: x"},
      {GossipError::stream_open_failed("p", "e"), "Failed to open QUIC stream to p: e"},
      {GossipError::send_failed("p", "e"), "Failed to send gossip to p: e"},
      {GossipError::stream_finish_failed("p", "e"), "Failed to finish stream to p: e"},
      {GossipError::no_futures_created(), "No futures created for gossip broadcast"},
      {GossipError::task_join("x"), "Join error in gossip task: x"},
      {GossipError::broadcast_partial_failure({}), "Partial broadcast failure (0 errors)"},
      {GossipError::broadcast_partial_failure({four.begin(), four.begin() + 3}),
       "Partial broadcast failure (3 errors): No connected peers available, Failed to send gossip to p1: e1, "
       "Join error in gossip task: j"},
      {GossipError::broadcast_partial_failure(four),
       "Partial broadcast failure (4 errors): No connected peers available, Failed to send gossip to p1: e1, "
       "Join error in gossip task: j, ..."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(BlockchainError, DiagnosticFormsAndCause) {
  struct Case {
    BlockchainError error;
    std::string debug;
  };
  std::vector<Case> cases = {
      {BlockchainError(K::Validation, "a \"q\"\nb"), "Validation(\"a \\\"q\\\"\\nb\")"},
      {BlockchainError(K::Generic, "x"), "Generic(\"x\")"},
      {BlockchainError::insufficient_fee(1, 2), "InsufficientFee { provided: 1, required: 2 }"},
      {BlockchainError::peer({PeerAddrErrorKind::ReservedIp, ""}), "Peer(ReservedIp)"},
      {BlockchainError::peer({PeerAddrErrorKind::ConnectionFailed, "t"}), "Peer(ConnectionFailed(\"t\"))"},
      {BlockchainError::gossip(GossipError::send_failed("p", "e")), "Gossip(SendFailed(\"p\", \"e\"))"},
      {BlockchainError::gossip(GossipError::broadcast_partial_failure({GossipError::no_peers_available()})),
       "Gossip(BroadcastPartialFailure([NoPeersAvailable]))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug);

  auto g = BlockchainError::gossip(GossipError::task_join("j"));
  auto cause = g.cause();
  ASSERT_TRUE(std::holds_alternative<const GossipError*>(cause));
  EXPECT_EQ(*std::get<const GossipError*>(cause), GossipError::task_join("j"));
  EXPECT_TRUE(std::holds_alternative<const PeerAddrError*>(BlockchainError::peer({}).cause()));
  EXPECT_TRUE(std::holds_alternative<const IoError*>(BlockchainError::io(std::error_code()).cause()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(BlockchainError(K::Storage, "x").cause()));

  // Copies of an Io error share the one I/O error.
  auto io = BlockchainError::io(std::make_error_code(std::errc::io_error));
  BlockchainError copy = io;
  EXPECT_EQ(copy.io_error(), io.io_error());
}

}  // namespace
}  // namespace velta::blockchain
