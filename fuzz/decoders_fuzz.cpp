// Properties of the block and transaction decoders on arbitrary bytes:
// - no decoder crashes, hangs or leaks an exception;
// - a compact Block or Transaction record that decodes re-encodes to exactly the bytes
//   it was read from;
// - a version-4 block that decodes re-encodes, and that encoding decodes again;
// - a compact transfer body that decodes re-encodes to the same bytes up to its signature.
#include <cstdint>
#include <cstdlib>

#include "blockchain/block_compact.hpp"
#include "blockchain/stored_block.hpp"
#include "codec/compact.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/tx_v4.hpp"

namespace {

using namespace velta;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void record_round_trip(ByteView in) {
  codec::Reader r(in);
  T value{};
  r.read(value);
  if (!r.ok()) return;
  auto again = codec::compact_encode(value);
  check(again.has_value());
  check(again->size() == r.consumed());
  check(std::equal(again->begin(), again->end(), in.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  (void)blockchain::decode_stored_block(in);
  record_round_trip<blockchain::Block>(in);
  record_round_trip<blockchain::BlockV1>(in);
  record_round_trip<transaction::Transaction>(in);
  record_round_trip<std::vector<transaction::Transaction>>(in);

  if (auto block = blockchain::decode_compact_stored_block(in)) {
    auto bytes = blockchain::encode_compact_stored_block(*block);
    check(bytes.has_value());
    auto again = blockchain::decode_compact_stored_block(*bytes);
    check(again.has_value());
    check(again->transactions.size() == block->transactions.size());
  }

  if (auto tx = transaction::decode_compact_transaction(in)) {
    if (tx->transaction_type == transaction::TransactionType::Transfer) {
      auto bytes = transaction::encode_compact_transaction(*tx);
      check(bytes.has_value());
      check(bytes->size() <= size && std::equal(bytes->begin(), bytes->end(), in.begin()));
    }
  }
  return 0;
}
