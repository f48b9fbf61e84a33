#include "network/quic_connection.hpp"

#include <atomic>

#include <fmt/format.h>

namespace velta::network {

std::string_view connection_error_kind_name(ConnectionErrorKind kind) {
  switch (kind) {
    case ConnectionErrorKind::ConnectionClosed:
      return "ConnectionClosed";
    case ConnectionErrorKind::ApplicationClosed:
      return "ApplicationClosed";
    case ConnectionErrorKind::TimedOut:
      return "TimedOut";
    case ConnectionErrorKind::Reset:
      return "Reset";
    case ConnectionErrorKind::VersionMismatch:
      return "VersionMismatch";
    case ConnectionErrorKind::LocallyClosed:
      return "LocallyClosed";
    case ConnectionErrorKind::TransportError:
      return "TransportError";
  }
  return "TransportError";
}

std::string ConnectionError::to_string() const {
  const auto name = connection_error_kind_name(kind);
  const bool has_code = kind == ConnectionErrorKind::ApplicationClosed || kind == ConnectionErrorKind::ConnectionClosed ||
                        kind == ConnectionErrorKind::LocallyClosed;
  std::string text = has_code ? fmt::format("{}(code {})", name, code) : std::string(name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

std::string StreamError::to_string() const {
  switch (kind) {
    case StreamErrorKind::ConnectionLost:
      return connection ? fmt::format("connection lost: {}", connection->to_string()) : "connection lost";
    case StreamErrorKind::Stopped:
      return fmt::format("stream stopped by peer (code {})", code);
    case StreamErrorKind::TooLong:
      return "stream longer than the read limit";
    case StreamErrorKind::Finished:
      return "stream already finished";
  }
  return "stream error";
}

std::optional<std::string> QuicConnection::close_reason() const {
  auto error = close_error();
  if (!error) return std::nullopt;
  return error->to_string();
}

std::uint64_t next_connection_identity() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace velta::network
