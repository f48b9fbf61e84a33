#include "blockchain/error.hpp"

#include "util/debug_text.hpp"

#include <array>
#include <cassert>
#include <utility>

namespace velta::blockchain {
namespace {

struct KindRow {
  BlockchainErrorKind kind;
  std::string_view name;
  std::string_view prefix;  // text form: prefix + payload
};

constexpr std::array<KindRow, kBlockchainErrorKindCount> kKinds = {{
    {BlockchainErrorKind::InvalidBlock, "InvalidBlock", "Invalid block: "},
    {BlockchainErrorKind::InvalidTransaction, "InvalidTransaction", "Invalid transaction: "},
    {BlockchainErrorKind::Database, "Database", "Database error: "},
    {BlockchainErrorKind::Validation, "Validation", "Validation error: "},
    {BlockchainErrorKind::Io, "Io", "IO error: "},
    {BlockchainErrorKind::Serialization, "Serialization", "Serialization error: "},
    {BlockchainErrorKind::Signature, "Signature", "Signature error: "},
    {BlockchainErrorKind::ContractExecutionError, "ContractExecutionError", "Contract execution error: "},
    {BlockchainErrorKind::BalanceOverflow, "BalanceOverflow", "Balance overflow: "},
    {BlockchainErrorKind::AccountNotFound, "AccountNotFound", "Account not found: "},
    {BlockchainErrorKind::Network, "Network", "Network error: "},
    {BlockchainErrorKind::Peer, "Peer", "Peer error: "},
    {BlockchainErrorKind::InvalidSignature, "InvalidSignature", "Invalid signature: "},
    {BlockchainErrorKind::DuplicateTransaction, "DuplicateTransaction", "Duplicate transaction: "},
    {BlockchainErrorKind::InsufficientBalance, "InsufficientBalance", "Insufficient balance: "},
    {BlockchainErrorKind::TxReplayDetected, "TxReplayDetected", "Transaction replay detected: "},
    {BlockchainErrorKind::RocksDB, "RocksDB", "RocksDB error: "},
    {BlockchainErrorKind::CFNotFound, "CFNotFound", "Column family not found: "},
    {BlockchainErrorKind::InsufficientFee, "InsufficientFee", "Insufficient fee: "},
    {BlockchainErrorKind::Generic, "Generic", ""},
    {BlockchainErrorKind::Storage, "Storage", "Storage error: "},
    {BlockchainErrorKind::Gossip, "Gossip", "Gossip error: "},
    {BlockchainErrorKind::Pipeline, "Pipeline", "Pipeline error: "},
    {BlockchainErrorKind::Recovery, "Recovery", "Recovery error: "},
}};

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

const KindRow& row(BlockchainErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

[[maybe_unused]] bool is_text_kind(BlockchainErrorKind kind) {
  return kind != BlockchainErrorKind::Io && kind != BlockchainErrorKind::Peer &&
         kind != BlockchainErrorKind::InsufficientFee && kind != BlockchainErrorKind::Gossip;
}

const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::string_view blockchain_error_kind_name(BlockchainErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kKinds.size() ? kKinds[i].name : std::string_view("?");
}

std::string PeerAddrError::to_string() const {
  switch (kind) {
    case PeerAddrErrorKind::InvalidFormat:
      return "invalid socket address format";
    case PeerAddrErrorKind::PortOutOfRange:
      // The dashes are U+2011 NON-BREAKING HYPHEN.
      return "port out of allowed range (8001\u20118990 or 9001\u20119990)";
    case PeerAddrErrorKind::ReservedIp:
      return "reserved or multicast IP address";
    case PeerAddrErrorKind::ConnectionFailed:
      return "connection failed: " + detail;
  }
  return {};
}

std::string PeerAddrError::debug_string() const {
  switch (kind) {
    case PeerAddrErrorKind::InvalidFormat:
      return "InvalidFormat";
    case PeerAddrErrorKind::PortOutOfRange:
      return "PortOutOfRange";
    case PeerAddrErrorKind::ReservedIp:
      return "ReservedIp";
    case PeerAddrErrorKind::ConnectionFailed:
      return "ConnectionFailed(" + util::debug_quote(detail) + ")";
  }
  return {};
}

BlockchainError::BlockchainError(BlockchainErrorKind kind, std::string text)
    : kind_(kind), payload_(std::move(text)) {
  assert(is_text_kind(kind));
}

BlockchainError BlockchainError::io(std::error_code code, std::string message) {
  return io(std::make_shared<const IoError>(IoError{code, std::move(message)}));
}

BlockchainError BlockchainError::io(std::shared_ptr<const IoError> error) {
  return BlockchainError(WrapTag{}, BlockchainErrorKind::Io, Payload(std::move(error)));
}

BlockchainError BlockchainError::peer(PeerAddrError error) {
  return BlockchainError(WrapTag{}, BlockchainErrorKind::Peer, Payload(std::move(error)));
}

BlockchainError BlockchainError::gossip(network::GossipError error) {
  return BlockchainError(WrapTag{}, BlockchainErrorKind::Gossip, Payload(std::move(error)));
}

BlockchainError BlockchainError::insufficient_fee(std::uint64_t provided, std::uint64_t required) {
  return BlockchainError(WrapTag{}, BlockchainErrorKind::InsufficientFee, Payload(Fee{provided, required}));
}

const std::string& BlockchainError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty_text();
}

const IoError* BlockchainError::io_error() const {
  if (const auto* p = std::get_if<std::shared_ptr<const IoError>>(&payload_)) return p->get();
  return nullptr;
}

const PeerAddrError* BlockchainError::peer_error() const { return std::get_if<PeerAddrError>(&payload_); }

const network::GossipError* BlockchainError::gossip_error() const {
  return std::get_if<network::GossipError>(&payload_);
}

std::uint64_t BlockchainError::provided() const {
  const auto* f = std::get_if<Fee>(&payload_);
  return f ? f->provided : 0;
}

std::uint64_t BlockchainError::required() const {
  const auto* f = std::get_if<Fee>(&payload_);
  return f ? f->required : 0;
}

BlockchainError::Cause BlockchainError::cause() const {
  if (const auto* io = io_error()) return io;
  if (const auto* p = peer_error()) return p;
  if (const auto* g = gossip_error()) return g;
  return std::monostate{};
}

void BlockchainError::append_to(std::string& out) const {
  out += row(kind_).prefix;
  switch (kind_) {
    case BlockchainErrorKind::Io: {
      const auto* io = io_error();
      if (io != nullptr) out += io->to_string();
      break;
    }
    case BlockchainErrorKind::Peer:
      out += std::get<PeerAddrError>(payload_).to_string();
      break;
    case BlockchainErrorKind::Gossip:
      out += std::get<network::GossipError>(payload_).to_string();
      break;
    case BlockchainErrorKind::InsufficientFee: {
      const auto& f = std::get<Fee>(payload_);
      out += "provided " + std::to_string(f.provided) + ", required " + std::to_string(f.required);
      break;
    }
    default:
      out += text();
  }
}

std::string BlockchainError::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

std::string BlockchainError::debug_string() const {
  std::string out(row(kind_).name);
  switch (kind_) {
    case BlockchainErrorKind::Io: {
      const auto* io = io_error();
      out += "(";
      if (io != nullptr) {
        out += "Os { code: " + std::to_string(io->code.value()) + ", message: " + util::debug_quote(io->to_string()) +
               " }";
      }
      out += ")";
      break;
    }
    case BlockchainErrorKind::Peer:
      out += "(" + std::get<PeerAddrError>(payload_).debug_string() + ")";
      break;
    case BlockchainErrorKind::Gossip:
      out += "(" + std::get<network::GossipError>(payload_).debug_string() + ")";
      break;
    case BlockchainErrorKind::InsufficientFee: {
      const auto& f = std::get<Fee>(payload_);
      out += " { provided: " + std::to_string(f.provided) + ", required: " + std::to_string(f.required) + " }";
      break;
    }
    default:
      out += "(" + util::debug_quote(text()) + ")";
  }
  return out;
}

}  // namespace velta::blockchain
