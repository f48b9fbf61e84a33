#pragma once
// Native wrappers of raw EVM transactions (`EvmTransfer`, `EvmContract`) and the native
// bridge form: call data "VELTA_NATIVE_V1:" + a native address text, sent to the bridge
// address, names a native recipient.
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

inline constexpr std::string_view EVM_NATIVE_BRIDGE_ADDRESS = "0x0000000000000000000000000000000077890001";
inline constexpr std::string_view kNativeBridgePrefix = "VELTA_NATIVE_V1:";

// Base58 that decodes to 32 (Ed25519) or 33/65 (secp256k1) bytes.
Status validate_native_address(std::string_view text);
Result<std::string> decode_native_bridge_data(ByteView data);
// The bridge-form bytes of a native address.
Result<Bytes> encode_native_bridge_data(std::string_view native_address);
Result<std::string> native_bridge_data_hex(std::string_view native_address);
// The native recipient of a transfer to the bridge address; none otherwise.
std::optional<std::string> native_bridge_recipient(std::string_view recipient, ByteView call_data);
bool is_native_bridge_address(std::string_view recipient);

}  // namespace velta::tx_fabric
