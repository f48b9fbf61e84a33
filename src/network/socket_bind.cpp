#include "network/socket_bind.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

namespace velta::network {

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool BindError::address_in_use() const noexcept { return code == EADDRINUSE; }

std::string os_error_display(int code) {
  return fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(), code);
}

Result<SocketFd, BindError> bind_host_port(std::string_view host, std::uint16_t port, SocketKind kind, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::tcp_listener ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  if (::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Err(BindError{0, "could not resolve to any address"});
  }
  BindError last{0, "could not resolve to any address"};
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    SocketFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last = {errno, os_error_display(errno)};
      continue;
    }
    if (kind == SocketKind::tcp_listener) {
      const int on = 1;
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        last = {errno, os_error_display(errno)};
        continue;
      }
    }
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 ||
        (kind == SocketKind::tcp_listener && ::listen(fd.get(), backlog) != 0)) {
      last = {errno, os_error_display(errno)};
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return Err(std::move(last));
}

Result<std::uint16_t> local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Err(os_error_display(errno));
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return Err(std::string("not an internet socket"));
}

}  // namespace velta::network
