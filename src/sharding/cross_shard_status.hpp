#pragma once
// The status of a cross-shard message (its last member), and its compact form: the
// 4-byte variant index, and for Failed its reason text.
#include <string>
#include <variant>

#include "codec/compact.hpp"

namespace velta::sharding {
namespace cross_shard {

struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Received {
  bool operator==(const Received&) const = default;
};
struct Executed {
  bool operator==(const Executed&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};

template <class V, codec::RecordOf<Pending> T>
void compact_fields(V&, T&) {}
template <class V, codec::RecordOf<Received> T>
void compact_fields(V&, T&) {}
template <class V, codec::RecordOf<Executed> T>
void compact_fields(V&, T&) {}
template <class V, codec::RecordOf<Failed> T>
void compact_fields(V& v, T& x) {
  v(x.reason);
}

}  // namespace cross_shard

// Variant indexes 0 to 3 in this order.
using CrossShardStatus =
    std::variant<cross_shard::Pending, cross_shard::Received, cross_shard::Executed, cross_shard::Failed>;

}  // namespace velta::sharding
