#include "network/memory_connection.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"

namespace velta::network {
namespace memory_link {

using Bytes = std::vector<std::uint8_t>;

struct Link;

// One direction of a stream.
struct Pipe {
  std::weak_ptr<Link> link;
  std::uint64_t id = 0;
  runtime::Channel<Bytes> chunks;
  std::atomic<bool> finished{false};
  std::atomic<bool> reset{false};
  std::atomic<std::uint64_t> reset_code{0};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> stop_code{0};
};

struct Link {
  std::mutex mutex;
  std::array<std::optional<ConnectionError>, 2> error;  // each side's view once closed
  std::vector<std::weak_ptr<Pipe>> pipes;
  std::array<runtime::Channel<std::unique_ptr<RecvStream>>, 2> uni_inbox;  // streams for side i to accept
  std::array<runtime::Channel<BiStream>, 2> bi_inbox;
  runtime::Channel<int> closed_signal;  // closed when the link ends
  std::array<std::atomic<std::uint64_t>, 2> next_stream{};

  std::optional<ConnectionError> error_of(int side) {
    std::lock_guard lock(mutex);
    return error[side];
  }

  // Ends the link once; `side` is the closer.
  void close(int side, std::uint64_t code, std::string_view reason) {
    std::vector<std::weak_ptr<Pipe>> open_pipes;
    {
      std::lock_guard lock(mutex);
      if (error[0]) return;
      error[side] = ConnectionError{ConnectionErrorKind::LocallyClosed, code, std::string(reason)};
      error[1 - side] = ConnectionError{ConnectionErrorKind::ApplicationClosed, code, std::string(reason)};
      open_pipes.swap(pipes);
    }
    for (auto& weak : open_pipes) {
      if (auto pipe = weak.lock()) pipe->chunks.close();
    }
    for (int i = 0; i < 2; ++i) {
      uni_inbox[i].close();
      bi_inbox[i].close();
    }
    closed_signal.close();
  }

  std::shared_ptr<Pipe> new_pipe(const std::shared_ptr<Link>& self, std::uint64_t id) {
    auto pipe = std::make_shared<Pipe>();
    pipe->link = self;
    pipe->id = id;
    std::lock_guard lock(mutex);
    if (error[0]) {
      pipe->chunks.close();
    } else {
      std::erase_if(pipes, [](const std::weak_ptr<Pipe>& p) { return p.expired(); });
      pipes.push_back(pipe);
    }
    return pipe;
  }
};

class MemorySendStream final : public SendStream {
 public:
  MemorySendStream(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~MemorySendStream() override {
    if (!done_) reset(0);
  }

  std::uint64_t id() const override { return pipe_->id; }

  runtime::Task<Result<void, StreamError>> write_all(std::span<const std::uint8_t> data) override {
    if (auto error = check()) co_return Err(*error);
    if (!pipe_->chunks.try_send(Bytes(data.begin(), data.end()))) co_return Err(lost());
    co_return Result<void, StreamError>{};
  }

  runtime::Task<Result<void, StreamError>> finish() override {
    if (auto error = check()) co_return Err(*error);
    done_ = true;
    pipe_->finished = true;
    pipe_->chunks.close();
    co_return Result<void, StreamError>{};
  }

  void reset(std::uint64_t code) override {
    if (done_) return;
    done_ = true;
    pipe_->reset_code = code;
    pipe_->reset = true;
    pipe_->chunks.close();
  }

 private:
  StreamError lost() const {
    auto link = pipe_->link.lock();
    return StreamError{StreamErrorKind::ConnectionLost, 0, link ? link->error_of(side_) : std::nullopt};
  }
  std::optional<StreamError> check() const {
    if (done_) return StreamError{StreamErrorKind::Finished, 0, std::nullopt};
    if (pipe_->stopped) return StreamError{StreamErrorKind::Stopped, pipe_->stop_code.load(), std::nullopt};
    auto link = pipe_->link.lock();
    if (!link || link->error_of(side_)) return lost();
    return std::nullopt;
  }

  std::shared_ptr<Pipe> pipe_;
  int side_;
  bool done_ = false;
};

class MemoryRecvStream final : public RecvStream {
 public:
  MemoryRecvStream(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~MemoryRecvStream() override {
    if (!done_) stop(kStreamStopUnread);
  }

  std::uint64_t id() const override { return pipe_->id; }

  runtime::Task<Result<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t limit) override {
    Bytes out;
    while (true) {
      auto chunk = co_await pipe_->chunks.recv();
      if (!chunk) break;
      if (chunk->size() > limit - out.size()) {
        stop(kStreamStopTooLong);
        co_return Err(StreamError{StreamErrorKind::TooLong, 0, std::nullopt});
      }
      out.insert(out.end(), chunk->begin(), chunk->end());
    }
    done_ = true;
    if (pipe_->reset) co_return Err(StreamError{StreamErrorKind::Stopped, pipe_->reset_code.load(), std::nullopt});
    if (!pipe_->finished) {
      auto link = pipe_->link.lock();
      co_return Err(StreamError{StreamErrorKind::ConnectionLost, 0, link ? link->error_of(side_) : std::nullopt});
    }
    co_return out;
  }

  void stop(std::uint64_t code) override {
    done_ = true;
    pipe_->stop_code = code;
    pipe_->stopped = true;
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  int side_;
  bool done_ = false;
};

class MemoryConnection final : public QuicConnection {
 public:
  MemoryConnection(std::shared_ptr<Link> link, int side, SocketAddr remote)
      : link_(std::move(link)), side_(side), remote_(std::move(remote)), identity_(next_connection_identity()) {}
  ~MemoryConnection() override { link_->close(side_, 0, "connection released"); }

  std::uint64_t identity() const override { return identity_; }
  SocketAddr remote_address() const override { return remote_; }
  std::optional<ConnectionError> close_error() const override { return link_->error_of(side_); }
  void close(std::uint64_t code, std::string_view reason) override { link_->close(side_, code, reason); }

  runtime::Task<Result<std::unique_ptr<SendStream>, ConnectionError>> open_uni() override {
    if (auto error = close_error()) co_return Err(*error);
    auto pipe = link_->new_pipe(link_, stream_id(2));
    std::unique_ptr<RecvStream> theirs = std::make_unique<MemoryRecvStream>(pipe, 1 - side_);
    if (!link_->uni_inbox[1 - side_].try_send(std::move(theirs))) co_return Err(ended());
    co_return std::unique_ptr<SendStream>(std::make_unique<MemorySendStream>(pipe, side_));
  }

  runtime::Task<Result<BiStream, ConnectionError>> open_bi() override {
    if (auto error = close_error()) co_return Err(*error);
    const auto id = stream_id(0);
    auto out = link_->new_pipe(link_, id);
    auto in = link_->new_pipe(link_, id);
    BiStream theirs{std::make_unique<MemorySendStream>(in, 1 - side_), std::make_unique<MemoryRecvStream>(out, 1 - side_)};
    if (!link_->bi_inbox[1 - side_].try_send(std::move(theirs))) co_return Err(ended());
    co_return BiStream{std::make_unique<MemorySendStream>(out, side_), std::make_unique<MemoryRecvStream>(in, side_)};
  }

  runtime::Task<Result<std::unique_ptr<RecvStream>, ConnectionError>> accept_uni() override {
    auto stream = co_await link_->uni_inbox[side_].recv();
    if (!stream || !is_open()) co_return Err(ended());
    co_return std::move(*stream);
  }

  runtime::Task<Result<BiStream, ConnectionError>> accept_bi() override {
    auto stream = co_await link_->bi_inbox[side_].recv();
    if (!stream || !is_open()) co_return Err(ended());
    co_return std::move(*stream);
  }

  runtime::Task<ConnectionError> closed() override {
    co_await link_->closed_signal.recv();
    co_return ended();
  }

 private:
  ConnectionError ended() const {
    return close_error().value_or(ConnectionError{ConnectionErrorKind::TransportError, 0, "connection ended"});
  }
  // Stream ids as QUIC numbers them: the low bits say the opener and the direction.
  std::uint64_t stream_id(std::uint64_t direction_bit) {
    return (link_->next_stream[side_].fetch_add(1) << 2) | direction_bit | static_cast<std::uint64_t>(side_);
  }

  std::shared_ptr<Link> link_;
  int side_;
  SocketAddr remote_;
  std::uint64_t identity_;

 public:
  std::shared_ptr<QuicConnection> kept_peer;  // the other end, when this handle owns it
};

}  // namespace memory_link

std::shared_ptr<QuicConnection> make_memory_connection(const SocketAddr& remote) {
  auto pair = make_memory_connection_pair({}, remote);
  std::static_pointer_cast<memory_link::MemoryConnection>(pair.first)->kept_peer = std::move(pair.second);
  return pair.first;
}

MemoryConnectionPair make_memory_connection_pair(const SocketAddr& first_address, const SocketAddr& second_address) {
  auto link = std::make_shared<memory_link::Link>();
  return {std::make_shared<memory_link::MemoryConnection>(link, 0, second_address),
          std::make_shared<memory_link::MemoryConnection>(link, 1, first_address)};
}

}  // namespace velta::network
