#pragma once
// A STUN server on 127.0.0.1 for tests: a thread that answers Binding requests by a script,
// one step per request received (the last step repeats).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "network/socket_addr.hpp"
#include "network/socket_bind.hpp"
#include "network/stun.hpp"
#include "port_support.hpp"
#include "util/bytes.hpp"

namespace velta::network::testing {

enum class StunStep {
  drop,            // no answer
  answer,          // a Binding success with XOR-MAPPED-ADDRESS
  wrong_then_answer,  // first an answer with another transaction id, then the right one
};

// A Binding success response for `id` mapping to `mapped` (XOR-MAPPED-ADDRESS, IPv4).
inline Bytes stun_success_for(const std::array<std::uint8_t, 12>& id, const SocketAddr& mapped) {
  Bytes out{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  const auto port = static_cast<std::uint16_t>(mapped.port ^ 0x2112);
  const auto ip = mapped.ip.v4_bytes();
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                         static_cast<std::uint8_t>(port)});
  for (int i = 0; i < 4; ++i) out.push_back(ip[i] ^ cookie[i]);
  return out;
}

class FakeStunServer {
 public:
  FakeStunServer(std::vector<StunStep> script, SocketAddr mapped) : script_(std::move(script)), mapped_(mapped) {
    socket_ = std::move(*hold_port(0, SocketKind::udp));
    fd_ = socket_.get();
    port_ = *local_port(fd_);
    timeval tv{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    thread_.join();
  }
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  SocketAddr address() const { return SocketAddr{*IpAddr::parse("127.0.0.1"), port_}; }
  int requests() const { return requests_; }
  int dropped() const { return dropped_; }

 private:
  void serve() {
    while (!stop_) {
      std::uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      std::array<std::uint8_t, 12> id{};
      std::memcpy(id.data(), buffer + 8, id.size());
      const std::size_t index = static_cast<std::size_t>(requests_);
      const StunStep step = script_[index < script_.size() ? index : script_.size() - 1];
      // Counted before answering: the client may read the answer before this thread goes on.
      ++requests_;
      if (step == StunStep::drop) ++dropped_;
      auto reply = [&](const Bytes& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      if (step == StunStep::wrong_then_answer) {
        auto other = id;
        other[0] ^= 0xFF;
        SocketAddr forged = mapped_;
        forged.port = 1;
        reply(stun_success_for(other, forged));
      }
      if (step != StunStep::drop) reply(stun_success_for(id, mapped_));
    }
  }

  std::vector<StunStep> script_;
  SocketAddr mapped_;
  SocketFd socket_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace velta::network::testing
