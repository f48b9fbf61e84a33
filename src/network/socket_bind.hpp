#pragma once
// Binding plain sockets to a host text and a port. The host is resolved together with the
// port (numeric addresses of either family, names through the resolver), so an IPv6 host is
// never glued into "host:port" text. Errors read as the system states them:
// "Address already in use (os error 98)".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace velta::network {

// An owned socket descriptor, closed on destruction.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class SocketKind : std::uint8_t { tcp_listener, udp };

struct BindError {
  int code = 0;  // errno; 0 when the host did not resolve
  std::string text;
  bool address_in_use() const noexcept;
};

// Resolves (host, port) and binds the first address that binds: a TCP socket with address
// reuse, listening with `backlog`, or a UDP socket. Fails with the last error, or "could not
// resolve to any address".
Result<SocketFd, BindError> bind_host_port(std::string_view host, std::uint16_t port, SocketKind kind, int backlog = 128);

// The socket's local port; the error text when it cannot be read.
Result<std::uint16_t> local_port(int fd);

// "{message} (os error {code})".
std::string os_error_display(int code);

}  // namespace velta::network
