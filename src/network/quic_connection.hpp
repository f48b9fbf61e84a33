#pragma once
// A peer connection handle and its stream halves, whatever carries them (QUIC in the node, an
// in-memory pair in tests).
//
// A connection is shared by reference count; releasing the last handle of an open connection
// closes it. Stream halves are owned by one task each and are movable, not shared. Every
// operation is a coroutine; none blocks a thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

// Why a connection ended.
enum class ConnectionErrorKind : std::uint8_t {
  ConnectionClosed,   // the peer closed it at the transport level
  ApplicationClosed,  // the peer closed it with an application code and reason
  TimedOut,           // idle time-out
  Reset,              // stateless reset
  VersionMismatch,    // version negotiation failed
  LocallyClosed,      // this side closed it
  TransportError,     // anything else
};

std::string_view connection_error_kind_name(ConnectionErrorKind kind);

struct ConnectionError {
  ConnectionErrorKind kind = ConnectionErrorKind::TransportError;
  std::uint64_t code = 0;  // the close code, where the kind has one
  std::string reason;

  bool operator==(const ConnectionError&) const = default;

  // Starts with the kind's name: "ApplicationClosed(code 1): max peers reached",
  // "TimedOut", "TransportError: handshake failed".
  std::string to_string() const;
};

enum class StreamErrorKind : std::uint8_t {
  ConnectionLost,  // the connection ended; `connection` says why
  Stopped,         // the peer stopped or reset the stream; `code` is its code
  TooLong,         // more than the reader's limit arrived (the stream is stopped)
  Finished,        // written after finish() or reset()
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::ConnectionLost;
  std::uint64_t code = 0;
  std::optional<ConnectionError> connection;

  std::string to_string() const;
};

// Application stream codes used when a side abandons a stream.
inline constexpr std::uint64_t kStreamStopTooLong = 1;
inline constexpr std::uint64_t kStreamStopUnread = 2;

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual std::uint64_t id() const = 0;
  // Queues all of `data`; waits while the transport's send window is full. `data` must stay
  // valid until the call completes.
  virtual runtime::Task<Result<void, StreamError>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends the stream; completes once the peer has acknowledged every byte and the end.
  virtual runtime::Task<Result<void, StreamError>> finish() = 0;
  // Abandons the stream with `code`. Dropping an unfinished stream resets it with code 0.
  virtual void reset(std::uint64_t code) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual std::uint64_t id() const = 0;
  // Everything up to the stream's end. More than `limit` bytes fails with TooLong and stops the
  // stream; receive credit never runs more than the limit ahead of what was read.
  virtual runtime::Task<Result<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t limit) = 0;
  // Tells the peer to stop sending with `code`. Dropping an unread stream stops it.
  virtual void stop(std::uint64_t code) = 0;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  // Differs between all connections of this process, never reused; printed in decimal.
  virtual std::uint64_t identity() const = 0;
  virtual SocketAddr remote_address() const = 0;

  // Empty while the connection is open.
  virtual std::optional<ConnectionError> close_error() const = 0;
  // close_error() as text; empty while open.
  std::optional<std::string> close_reason() const;
  bool is_open() const { return !close_error().has_value(); }

  // Closes with an application code and reason; waiters of both sides wake. A second close does
  // nothing.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;

  virtual runtime::Task<Result<std::unique_ptr<SendStream>, ConnectionError>> open_uni() = 0;
  virtual runtime::Task<Result<BiStream, ConnectionError>> open_bi() = 0;
  // The next stream the peer opened; the connection's end error once it has ended.
  virtual runtime::Task<Result<std::unique_ptr<RecvStream>, ConnectionError>> accept_uni() = 0;
  virtual runtime::Task<Result<BiStream, ConnectionError>> accept_bi() = 0;
  // Completes when the connection has ended, with why.
  virtual runtime::Task<ConnectionError> closed() = 0;
};

// A fresh connection identity: a process-wide counter starting at 1.
std::uint64_t next_connection_identity();

}  // namespace velta::network
