#include "tx_fabric/evm_wrapper.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "evm/raw_tx.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "netparams/network.hpp"

namespace velta::tx_fabric {

namespace {

constexpr u128 kWeiPerTessel = 1'000'000'000;
constexpr std::uint64_t kMinGasLimit = 21'000;
constexpr std::uint64_t kMaxGasLimit = 30'000'000;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips every leading lower-case "0x" and lower-cases the rest.
std::string normalise_hash(std::string_view s) {
  while (s.starts_with("0x")) s.remove_prefix(2);
  return ascii_lower(s);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_native_bridge_address(std::string_view recipient) {
  return recipient.size() == EVM_NATIVE_BRIDGE_ADDRESS.size() && ascii_lower(recipient) == EVM_NATIVE_BRIDGE_ADDRESS;
}

Status validate_native_address(std::string_view text) {
  auto decoded = util::base58_decode(text);
  if (!decoded) return Err(fmt::format("native address is not valid base58: {}", decoded.error()));
  std::size_t n = decoded->size();
  if (n != 32 && n != 33 && n != 65) {
    return Err(fmt::format("native address must decode to 32 (Ed25519) or 33/65 (secp256k1) bytes, got {}", n));
  }
  return {};
}

Result<std::string> decode_native_bridge_data(ByteView data) {
  if (data.size() < kNativeBridgePrefix.size() ||
      !std::equal(kNativeBridgePrefix.begin(), kNativeBridgePrefix.end(), data.begin())) {
    return Err(std::string("missing VELTA native bridge prefix"));
  }
  ByteView rest = data.subspan(kNativeBridgePrefix.size());
  if (!util::is_valid_utf8(rest)) return Err(std::string("native address is not utf8: invalid utf-8 sequence"));
  std::string text(rest.begin(), rest.end());
  if (auto ok = validate_native_address(text); !ok) return Err(ok.error());
  return text;
}

Result<Bytes> encode_native_bridge_data(std::string_view native_address) {
  if (auto ok = validate_native_address(native_address); !ok) return Err(ok.error());
  Bytes out(kNativeBridgePrefix.begin(), kNativeBridgePrefix.end());
  out.insert(out.end(), native_address.begin(), native_address.end());
  return out;
}

Result<std::string> native_bridge_data_hex(std::string_view native_address) {
  auto bytes = encode_native_bridge_data(native_address);
  if (!bytes) return Err(bytes.error());
  return "0x" + util::hex_encode(*bytes);
}

std::optional<std::string> native_bridge_recipient(std::string_view recipient, ByteView call_data) {
  if (!is_native_bridge_address(recipient)) return std::nullopt;
  auto native = decode_native_bridge_data(call_data);
  if (!native) return std::nullopt;
  return *native;
}

Status verify_evm_wrapper(const transaction::Transaction& tx) {
  if (!tx.token_op) return Err("EvmTransfer missing raw tx (token_op)");
  auto d = evm::decode_raw_evm_transaction(*tx.token_op);
  if (!d) return Err(fmt::format("evm decode: {}", d.error()));
  std::string wrapper_hash = normalise_hash(trim(tx.signature));
  std::string signed_hash = normalise_hash(d->hash);
  if (wrapper_hash != signed_hash) {
    return Err(fmt::format("evm tx-hash mismatch: wrapper signature {} != signed raw tx hash {}", wrapper_hash,
                           signed_hash));
  }
  if (ascii_lower(tx.from) != d->from) return Err(fmt::format("evm sender mismatch: recovered {} != from {}", d->from, tx.from));
  bool recipient_ok;
  if (d->to && is_native_bridge_address(*d->to)) {
    auto native = decode_native_bridge_data(d->data);
    if (!native) return Err(fmt::format("evm native bridge data invalid: {}", native.error()));
    recipient_ok = *native == tx.to;
  } else if (d->to) {
    recipient_ok = ascii_lower(tx.to) == *d->to;
  } else {
    recipient_ok = tx.to.empty();
  }
  if (!recipient_ok) {
    std::string raw_to = d->to ? fmt::format("Some(\"{}\")", *d->to) : std::string("None");
    return Err(fmt::format("evm recipient mismatch: {} != {}", raw_to, tx.to));
  }
  if (d->value % kWeiPerTessel != 0) return Err("evm value has unrepresentable sub-tessel precision");
  u128 tessel = d->value / kWeiPerTessel;
  if (tessel != tx.amount) {
    return Err(fmt::format("evm value mismatch: {} tessel != amount {}", u128_to_string(tessel), u128_to_string(tx.amount)));
  }
  const std::uint64_t chain_id = netparams::evm_chain_id();
  if (d->chain_id != chain_id) return Err(fmt::format("evm chain_id mismatch: {} != {}", d->chain_id, chain_id));
  if (d->gas_limit < kMinGasLimit || d->gas_limit > kMaxGasLimit) {
    return Err(fmt::format("evm gas limit {} is outside the allowed range", d->gas_limit));
  }
  if (d->gas_price < kWeiPerTessel) return Err("evm gas price is below the 1 gwei network minimum");
  if (d->gas_price > kU128Max / kMinGasLimit) return Err("evm gas fee overflow");
  u128 product = d->gas_price * kMinGasLimit;
  if (product > kU128Max - (kWeiPerTessel - 1)) return Err("evm gas fee overflow");
  u128 fee = (product + kWeiPerTessel - 1) / kWeiPerTessel;
  if (fee > std::numeric_limits<std::uint64_t>::max()) return Err("evm gas fee overflow");
  if (static_cast<std::uint64_t>(fee) != tx.fee) {
    return Err(fmt::format("evm fee mismatch: wrapper {} != signed gas fee {}", tx.fee, static_cast<std::uint64_t>(fee)));
  }
  return {};
}

}  // namespace velta::tx_fabric
