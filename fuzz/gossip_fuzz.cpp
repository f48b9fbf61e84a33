// Properties of the gossip message and envelope decoders on arbitrary bytes:
// - no decoder crashes, hangs or leaks an exception;
// - a message or envelope that decodes encodes again, and that encoding decodes to an equal
//   value (the bytes may differ: known peers are read in any order and written sorted);
// - an envelope's signature check never crashes whatever the decoded fields hold.
#include <cstdint>
#include <cstdlib>

#include "network/gossip_codec.hpp"
#include "network/gossip_envelope.hpp"

namespace {

using namespace velta;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto message = network::decode_gossip_message(in)) {
    auto bytes = network::encode_gossip_message(*message);
    check(bytes.has_value());
    auto again = network::decode_gossip_message(*bytes);
    check(again.has_value() && *again == *message);
  }

  if (auto envelope = network::decode_envelope(in)) {
    auto bytes = network::encode_envelope_unbounded(*envelope);
    check(bytes.has_value());
    auto again = network::decode_envelope(*bytes);
    check(again.has_value() && *again == *envelope);
    (void)network::verify_envelope_signature(*envelope);
  }
  return 0;
}
