#include "network/peer_exchange.hpp"

#include <vector>

#include <fmt/format.h>

#include "codec/compact.hpp"

namespace velta::network {

runtime::Task<Result<std::set<std::string>, std::string>> pex_request_peers(std::shared_ptr<QuicConnection> connection,
                                                                            SocketAddr peer) {
  const std::string who = peer.to_string();
  auto opened = co_await connection->open_bi();
  if (!opened) co_return Err(fmt::format("PEX open_bi to {} failed: {}", who, opened.error().to_string()));
  BiStream stream = std::move(*opened);
  static constexpr std::string_view request = kPexRequest;
  const std::span<const std::uint8_t> request_bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                    request.size());
  if (auto written = co_await stream.send->write_all(request_bytes); !written) {
    co_return Err(fmt::format("PEX write GET_PEERS to {} failed: {}", who, written.error().to_string()));
  }
  if (auto finished = co_await stream.send->finish(); !finished) {
    co_return Err(fmt::format("PEX finish GET_PEERS to {} failed: {}", who, finished.error().to_string()));
  }
  auto reply = co_await stream.recv->read_to_end(kPexReplyLimit);
  if (!reply) {
    co_return Err(fmt::format("PEX read GET_PEERS response from {} failed: {}", who, reply.error().to_string()));
  }
  auto texts = codec::compact_decode<std::vector<std::string>>(*reply);
  if (!texts) co_return Err(fmt::format("PEX invalid GET_PEERS response from {}: {}", who, texts.error().message));
  co_return std::set<std::string>(std::make_move_iterator(texts->begin()), std::make_move_iterator(texts->end()));
}

}  // namespace velta::network
