#pragma once
// The block-serve throttle shared by the block-range routes: at most MAX_BLOCK_SERVE_PER_IP
// requests in progress per remote address (the port is not part of the key). Requests without
// a known address, from 127.0.0.0/8 and from ::1 are exempt; every other address, an
// IPv4-mapped loopback included, is counted. An address's entry is dropped when its last
// permit comes back, so the table holds only addresses with requests in progress.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace velta::api {

inline constexpr std::uint32_t MAX_BLOCK_SERVE_PER_IP = 2;

// One permit of one address; returned when destroyed. An exempt request holds an empty one.
class BlockServePermit {
 public:
  BlockServePermit() = default;
  explicit BlockServePermit(std::string address) : address_(std::move(address)) {}
  BlockServePermit(BlockServePermit&& other) noexcept : address_(std::move(other.address_)) { other.address_.reset(); }
  BlockServePermit& operator=(BlockServePermit&& other) noexcept;
  BlockServePermit(const BlockServePermit&) = delete;
  BlockServePermit& operator=(const BlockServePermit&) = delete;
  ~BlockServePermit() { release(); }

 private:
  void release();
  std::optional<std::string> address_;
};

// A permit (empty when exempt), or nothing when the address already has
// MAX_BLOCK_SERVE_PER_IP requests in progress (logged at warn). Never waits.
std::optional<BlockServePermit> acquire_block_serve_permit(std::string_view remote_ip);

// 429 {"error":"too_many_concurrent_requests","max_per_ip":2}.
http::Response block_serve_throttled_reply();

// Addresses that hold permits now.
std::size_t block_serve_tracked_addresses();

}  // namespace velta::api
