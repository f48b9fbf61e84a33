#pragma once
// A deployed WebAssembly contract as stored in the `contracts` column family under its
// address, and its compact form.
#include <cstdint>
#include <optional>
#include <string>

#include "codec/compact.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::contract {

struct Contract {
  std::string address;
  std::string deployer;
  Bytes code;
  std::string entry_point;
  std::uint64_t deployed_at = 0;
  std::uint32_t version = 0;
  bool extra_flag = false;
  std::optional<std::string> extra_text;

  bool operator==(const Contract&) const = default;
};

template <class V, codec::RecordOf<Contract> T>
void compact_fields(V& v, T& c) {
  v(c.address, c.deployer, c.code, c.entry_point, c.deployed_at, c.version, c.extra_flag, c.extra_text);
}

// One record from the start of `bytes` (later bytes are ignored); the error is the decoder's
// text: input that ends early, a flag or option tag other than 0 or 1, text that is not UTF-8.
inline Result<Contract> decode_contract(ByteView bytes) {
  auto contract = codec::compact_decode<Contract>(bytes);
  if (!contract) return Err(std::move(contract).error().message);
  return std::move(*contract);
}

}  // namespace velta::contract
