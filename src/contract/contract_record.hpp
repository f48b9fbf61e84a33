#pragma once
// A deployed WebAssembly contract as stored in the `contracts` column family under its
// address, and its compact form.
#include <cstdint>
#include <optional>
#include <string>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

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

}  // namespace velta::contract
