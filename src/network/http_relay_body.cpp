#include "network/http_relay_body.hpp"

#include <zstd.h>

namespace velta::network {
namespace {

constexpr std::string_view kRelayBodyMagic = "VLBZ";
constexpr char kRelayBodyVersion = '1';

}  // namespace

bool is_compressed_relay_body(std::string_view body) {
  return body.size() > 4 && body.substr(0, 4) == kRelayBodyMagic && body[4] == kRelayBodyVersion;
}

Result<BlockRelayBody> encode_block_relay_body(std::string_view block_bytes) {
  const std::size_t n = block_bytes.size();
  if (n < kBlockRelayCompressFrom) return BlockRelayBody{std::string(block_bytes), false};
  if (n > kBlockRelayBodyLimit) {
    return Err("block relay body " + std::to_string(n) + " exceeds " + std::to_string(kBlockRelayBodyLimit) +
               " byte limit");
  }
  std::string frame(ZSTD_compressBound(n), '\0');
  const std::size_t written = ZSTD_compress(frame.data(), frame.size(), block_bytes.data(), n, 1);
  if (ZSTD_isError(written)) return Err(std::string("zstd block compression failed: ") + ZSTD_getErrorName(written));
  if (kCompressedRelayHeader + written >= n) return BlockRelayBody{std::string(block_bytes), false};
  std::string body;
  body.reserve(kCompressedRelayHeader + written);
  body.append(kRelayBodyMagic);
  body.push_back(kRelayBodyVersion);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  body.append(frame.data(), written);
  return BlockRelayBody{std::move(body), true};
}

Result<std::string> decode_block_relay_body(std::string_view body) {
  const std::size_t n = body.size();
  if (!is_compressed_relay_body(body)) {
    if (n > kBlockRelayBodyLimit) {
      return Err("raw block relay body " + std::to_string(n) + " exceeds " + std::to_string(kBlockRelayBodyLimit) +
                 " byte limit");
    }
    return std::string(body);
  }
  if (n < kCompressedRelayHeader) return Err("truncated compressed block relay header");
  std::uint64_t declared = 0;
  for (int i = 0; i < 8; ++i) declared |= static_cast<std::uint64_t>(static_cast<unsigned char>(body[5 + i])) << (8 * i);
  if (declared > kBlockRelayBodyLimit) {
    return Err("compressed block declares " + std::to_string(declared) + " bytes, limit is " +
               std::to_string(kBlockRelayBodyLimit));
  }
  std::string out(declared, '\0');
  const std::string_view frame = body.substr(kCompressedRelayHeader);
  // Decompression into exactly `declared` bytes: more output is a decompressor error.
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(got)) return Err(std::string("zstd block decompression failed: ") + ZSTD_getErrorName(got));
  if (got != declared) {
    return Err("compressed block length mismatch: declared " + std::to_string(declared) + ", decoded " +
               std::to_string(got));
  }
  return out;
}

}  // namespace velta::network
