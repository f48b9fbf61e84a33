// Properties of the EVM interpreter and the raw transaction decoder on arbitrary bytes:
// - input bytes run as contract code (and as its call data) never crash or hang the
//   interpreter, and the gas used stays within the transaction's limit;
// - two runs of the same input over fresh state give the same result and changes;
// - the gas-limit reader agrees with the full decoder wherever the decoder succeeds.
#include <cstdint>
#include <cstdlib>

#include "evm/evm.hpp"
#include "evm/raw_tx.hpp"
#include "evm/state.hpp"

namespace {

using namespace velta;

void check(bool ok) {
  if (!ok) std::abort();
}

class FuzzReader : public evm::StateReader {
 public:
  explicit FuzzReader(Bytes code) : code_(std::move(code)) {}
  std::optional<evm::AccountInfo> account(const evm::Address& a) override {
    if (a[19] != 0xc0) return std::nullopt;
    return evm::AccountInfo{evm::Word(1'000'000), 1, Hash32{1}};
  }
  Bytes code(const evm::Address& a, const Hash32&) override { return a[19] == 0xc0 ? code_ : Bytes{}; }
  evm::Word storage(const evm::Address&, const evm::Word& slot) override { return slot; }

 private:
  Bytes code_;
};

evm::TxResult run_once(const Bytes& code, std::uint64_t gas) {
  FuzzReader reader(code);
  evm::State state(reader);
  evm::Transaction tx;
  tx.sender[19] = 0x5e;
  evm::Address to{};
  to[19] = 0xc0;
  tx.to = to;
  tx.data = code;
  tx.gas_limit = gas;
  auto r = evm::run_transaction(state, evm::BlockEnv{}, tx);
  check(r.has_value());
  return std::move(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, data + size);
  const std::uint64_t gas = 21'000 + 16 * size + 1'000'000;
  evm::TxResult a = run_once(in, gas);
  check(a.gas_used <= gas);
  evm::TxResult b = run_once(in, gas);
  check(a.status == b.status && a.gas_used == b.gas_used && a.output == b.output && a.changes == b.changes &&
        a.logs == b.logs);
  if (auto d = evm::decode_raw_evm_transaction(in)) check(evm::parse_evm_tx_payload(in) == d->gas_limit);
  return 0;
}
