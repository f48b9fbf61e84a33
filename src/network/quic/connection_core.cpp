// One QUIC connection on its endpoint's strand: ngtcp2 callbacks, flow-control credit, stream

#include "network/socket_addr_asio.hpp"
// state and the packets it writes.

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "network/quic/endpoint_core.hpp"

namespace velta::network::quic::detail {
namespace conn_glue {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

int handshake_completed(ngtcp2_conn*, void* user_data) { return core_of(user_data)->on_handshake_completed(); }

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t size, void* user_data, void*) {
  return core_of(user_data)->on_recv_stream_data(flags, id, data, size);
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user_data,
                             void*) {
  return core_of(user_data)->on_acked(id, offset, size);
}

int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) { return core_of(user_data)->on_stream_open(id); }

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  return core_of(user_data)->on_stream_close(id, flags, code);
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  return core_of(user_data)->on_stream_reset(id, code);
}

int extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return core_of(user_data)->on_extend_local_streams(true);
}

int extend_local_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return core_of(user_data)->on_extend_local_streams(false);
}

void random_bytes(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, size);
}

int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void* user_data) {
  return core_of(user_data)->on_new_cid(cid, token, size);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return core_of(user_data)->on_remove_cid(cid);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  return core_of(user_data)->on_stateless_reset();
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return core_of(ref->user_data)->conn(); }

int verify_server(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return core_of(ref->user_data)->verify_certificate(session);
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = handshake_completed;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.extend_max_local_streams_bidi = extend_local_bidi;
  cb.extend_max_local_streams_uni = extend_local_uni;
  cb.rand = random_bytes;
  cb.get_new_connection_id = new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.recv_stateless_reset = recv_stateless_reset;
  return cb;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
  return cid;
}

std::string cid_key(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

std::uint64_t ns(std::chrono::milliseconds value) {
  return static_cast<std::uint64_t>(value.count()) * NGTCP2_MILLISECONDS;
}

void fill_settings(ngtcp2_settings& settings, const TransportLimits& limits) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.initial_rtt = ns(limits.initial_rtt);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Only the idle time-out bounds a handshake.
  settings.handshake_timeout = UINT64_MAX;
  // Receive credit grows as readers consume, never by the library's auto-tuning.
  settings.max_window = 0;
  settings.max_stream_window = 0;
}

void fill_params(ngtcp2_transport_params& params, const TransportLimits& limits) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = limits.stream_receive_window;
  params.initial_max_stream_data_uni = limits.stream_receive_window;
  params.initial_max_data = limits.receive_window;
  params.initial_max_streams_bidi = limits.max_streams_bidi;
  params.initial_max_streams_uni = limits.max_streams_uni;
  params.max_idle_timeout = ns(limits.max_idle_timeout);
}

StreamError lost(const std::optional<ConnectionError>& error) {
  return StreamError{StreamErrorKind::ConnectionLost, 0, error};
}

}  // namespace conn_glue

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint_core, bool is_server, TransportLimits limits,
                   bool accept_peer_streams, const boost::asio::ip::udp::endpoint& remote)
    : identity(next_connection_identity()),
      remote_address(socket_addr_from(remote)),
      server(is_server),
      endpoint(std::move(endpoint_core)),
      limits_(limits),
      accept_peer_streams_(accept_peer_streams),
      remote_(remote),
      timer_(endpoint->strand) {
  conn_ref_.get_conn = conn_glue::conn_of_ref;
  conn_ref_.user_data = this;
  ngtcp2_path_storage_init(&path_, endpoint->local.data(), static_cast<ngtcp2_socklen>(endpoint->local.size()),
                           remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
}

Result<void> ConnCore::start_client(const std::string& server_name, CertificateVerifier verifier) {
  server_name_ = server_name;
  verifier_ = std::move(verifier);
  const auto dcid = conn_glue::random_cid();
  const auto scid = conn_glue::random_cid();
  ngtcp2_settings settings;
  conn_glue::fill_settings(settings, limits_);
  ngtcp2_transport_params params;
  conn_glue::fill_params(params, limits_);
  const auto cb = conn_glue::callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return Err(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
  auto tls = tls_.init_client(endpoint->client_credentials, server_name, &conn_ref_, conn_glue::verify_server);
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_, conn_glue::ns(limits_.keep_alive));
  register_cid(scid);
  return {};
}

void ConnCore::hold_server(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t size) {
  held_hd_ = hd;
  held_hd_->token = ngtcp2_vec{nullptr, 0};
  held_datagrams_.emplace_back(Bytes(data, data + size), remote_);
  register_cid(hd.dcid);
}

Result<void> ConnCore::begin_server() {
  if (conn_ || dead_) return {};
  const auto hd = *held_hd_;
  const auto scid = conn_glue::random_cid();
  ngtcp2_settings settings;
  conn_glue::fill_settings(settings, limits_);
  ngtcp2_transport_params params;
  conn_glue::fill_params(params, limits_);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, endpoint->reset_secret.data(),
                                               endpoint->reset_secret.size(), &scid);
  const auto cb = conn_glue::callbacks(true);
  int rv =
      ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Err(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
  auto tls = tls_.init_server(endpoint->server_credentials, &conn_ref_);
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_, conn_glue::ns(limits_.keep_alive));
  register_cid(scid);
  auto held = std::move(held_datagrams_);
  held_datagrams_.clear();
  for (const auto& [bytes, from] : held) on_datagram(bytes.data(), bytes.size(), from);
  flush();
  return {};
}

void ConnCore::register_cid(const ngtcp2_cid& cid) {
  auto key = conn_glue::cid_key(cid);
  endpoint->by_cid[key] = shared_from_this();
  cids_.push_back(std::move(key));
}

std::optional<ConnectionError> ConnCore::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

std::shared_ptr<StreamState> ConnCore::stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---- packets in and out ----

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from) {
  if (dead_) return;
  if (!conn_) {
    if (held_datagrams_.size() < 8) held_datagrams_.emplace_back(Bytes(data, data + size), from);
    return;
  }
  ngtcp2_path_storage ps;
  auto local = endpoint->local;
  ngtcp2_path_storage_init(&ps, local.data(), static_cast<ngtcp2_socklen>(local.size()), from.data(),
                           static_cast<ngtcp2_socklen>(from.size()), nullptr);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, data, size, now_ns());
  if (rv != 0) on_read_error(rv);
}

void ConnCore::on_read_error(int rv) {
  if (stateless_reset_) {
    die(ConnectionError{ConnectionErrorKind::Reset, 0, {}});
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      const auto kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                            ? ConnectionErrorKind::ApplicationClosed
                            : ConnectionErrorKind::ConnectionClosed;
      die(ConnectionError{kind, ccerr.error_code, std::move(reason)});
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      die(ConnectionError{ConnectionErrorKind::VersionMismatch, 0, {}});
      return;
    case NGTCP2_ERR_DROP_CONN:
      die(ConnectionError{ConnectionErrorKind::TransportError, 0, "connection dropped"});
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      auto reason = verify_refusal_ ? *verify_refusal_
                                    : fmt::format("TLS handshake failed (alert {})", ngtcp2_conn_get_tls_alert(conn_));
      fail(ConnectionError{ConnectionErrorKind::TransportError, 0, std::move(reason)}, true, &ccerr);
      return;
    }
    default: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      fail(ConnectionError{ConnectionErrorKind::TransportError, 0, ngtcp2_strerror(rv)}, true, &ccerr);
      return;
    }
  }
}

bool ConnCore::send_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size) {
  boost::asio::ip::udp::endpoint to;
  if (path.remote.addrlen > 0 && path.remote.addrlen <= to.capacity()) {
    std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
    to.resize(path.remote.addrlen);
  } else {
    to = remote_;
  }
  return endpoint->send(to, data, size, shared_from_this());
}

void ConnCore::flush() {
  if (dead_ || !conn_) return;
  auto deferred = std::move(deferred_);
  deferred_.clear();
  for (auto& step : deferred) step();
  for (int bidi = 0; bidi < 2; ++bidi) {
    if (extend_local_[bidi]) {
      extend_local_[bidi] = false;
      pump_open_waiters(bidi != 0);
    }
  }
  if (dead_) return;

  const auto ts = now_ns();
  const std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, 64);
  Bytes buffer(max_payload);

  // Streams with something to send, taken in turn from where the last flush stopped.
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [id, s] : streams_) {
    if (s->tx_reset || s->tx_stopped) continue;
    if (s->tx_sent < s->tx_end || (s->fin_wanted && !s->fin_sent)) ready.push_back(s);
  }
  if (!ready.empty()) std::rotate(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(send_cursor_ % ready.size()), ready.end());
  ++send_cursor_;
  std::size_t next = 0;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  bool blocked = false;
  while (packets < max_packets) {
    StreamState* s = nullptr;
    std::int64_t id = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::vector<ngtcp2_vec> vecs;
    if (!ready.empty()) {
      if (next >= ready.size()) next = 0;
      s = ready[next].get();
      id = s->id;
      // The unsent part of the queued chunks.
      std::uint64_t offset = s->tx_front;
      for (auto& chunk : s->tx) {
        const auto chunk_end = offset + chunk.size();
        if (chunk_end > s->tx_sent) {
          const auto skip = s->tx_sent > offset ? s->tx_sent - offset : 0;
          vecs.push_back(ngtcp2_vec{chunk.data() + skip, static_cast<std::size_t>(chunk.size() - skip)});
          if (vecs.size() == 16) break;
        }
        offset = chunk_end;
      }
      if (s->fin_wanted && offset >= s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written_data = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &written_data, flags, id,
                                             vecs.data(), vecs.size(), ts);
    if (s && written_data >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(written_data);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) {
        s->fin_sent = true;
        s->fin_alone = written_data == 0;
      }
      const bool done = s->tx_sent == s->tx_end && (!s->fin_wanted || s->fin_sent);
      if (done) {
        ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(next));
      } else {
        ++next;
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(next));
        continue;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      fail(ConnectionError{ConnectionErrorKind::TransportError, 0, ngtcp2_strerror(static_cast<int>(n))}, true, &ccerr);
      return;
    }
    if (n == 0) break;
    ++packets;
    if (!send_packet(ps.path, buffer.data(), static_cast<std::size_t>(n))) {
      blocked = true;
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (packets == max_packets && !blocked && !flush_posted_) {
    flush_posted_ = true;
    boost::asio::post(endpoint->strand, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }
  arm_timer();
}

void ConnCore::arm_timer() {
  if (dead_ || !conn_) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  const auto generation = ++timer_generation_;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || generation != self->timer_generation_) return;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (dead_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    die(ConnectionError{ConnectionErrorKind::TimedOut, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    die(ConnectionError{ConnectionErrorKind::TimedOut, 0, "handshake timed out"});
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    fail(ConnectionError{ConnectionErrorKind::TransportError, 0, ngtcp2_strerror(rv)}, true, &ccerr);
    return;
  }
  flush();
}

// ---- the end of a connection ----

void ConnCore::close_local(std::uint64_t code, const std::string& reason) {
  if (dead_) return;
  if (!conn_) {
    refuse_held(ConnectionError{ConnectionErrorKind::LocallyClosed, code, reason});
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  fail(ConnectionError{ConnectionErrorKind::LocallyClosed, code, reason}, true, &ccerr);
}

void ConnCore::refuse_held(ConnectionError error) {
  if (held_hd_) {
    // No connection state yet: the refusal goes out in an Initial packet of its own.
    Bytes buffer(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const auto n = ngtcp2_crypto_write_connection_close(buffer.data(), buffer.size(), held_hd_->version, &held_hd_->scid,
                                                        &held_hd_->dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) endpoint->send(remote_, buffer.data(), static_cast<std::size_t>(n), nullptr);
  }
  die(std::move(error));
}

void ConnCore::refuse() {
  if (dead_) return;
  if (!conn_) {
    refuse_held(ConnectionError{ConnectionErrorKind::LocallyClosed, 0, "refused"});
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  fail(ConnectionError{ConnectionErrorKind::LocallyClosed, 0, "refused"}, true, &ccerr);
}

void ConnCore::fail(ConnectionError error, bool send_close, const ngtcp2_connection_close_error* ccerr) {
  if (dead_) return;
  if (send_close && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    Bytes buffer(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(), ccerr, now_ns());
    if (n > 0) send_packet(ps.path, buffer.data(), static_cast<std::size_t>(n));
  }
  die(std::move(error));
}

void ConnCore::die(ConnectionError error) {
  if (dead_) return;
  dead_ = true;
  {
    std::lock_guard lock(error_mutex_);
    error_ = error;
  }
  ++timer_generation_;
  timer_.cancel();
  auto self = shared_from_this();
  endpoint->forget(self);

  complete_handshake_waiter();
  for (auto& queue : accept_waiters_) {
    for (auto& waiter : queue) waiter.complete(Err(error));
    queue.clear();
  }
  for (auto& queue : open_waiters_) {
    for (auto& waiter : queue) waiter.complete(Err(error));
    queue.clear();
  }
  for (auto& waiter : closed_waiters_) waiter.complete(error);
  closed_waiters_.clear();
  for (auto& op : write_waiters_) op.pending.complete(Err(conn_glue::lost(error)));
  write_waiters_.clear();
  for (auto& [id, s] : streams_) fail_stream_ops(*s, conn_glue::lost(error));
  deferred_.clear();
}

void ConnCore::fail_stream_ops(StreamState& s, const StreamError& error) {
  if (s.reader) {
    s.reader->complete(Err(error));
    s.reader.reset();
  }
  for (auto& waiter : s.finishers) waiter.complete(Err(error));
  s.finishers.clear();
}

void ConnCore::complete_handshake_waiter() {
  if (!handshake_waiter) return;
  if (dead_) {
    auto waiter = std::move(*handshake_waiter);
    handshake_waiter.reset();
    waiter.complete(Err(error().value_or(ConnectionError{})));
    return;
  }
  if (!handshake_done) return;
  auto waiter = std::move(*handshake_waiter);
  handshake_waiter.reset();
  handle_taken = true;
  // A waiter that has gone drops the handle again, which closes the connection.
  waiter.complete(std::shared_ptr<QuicConnection>(std::make_shared<NgConnection>(shared_from_this())));
}

void ConnCore::wait_closed(Pending<ConnectionError> pending) {
  if (dead_) {
    pending.complete(error().value_or(ConnectionError{}));
    return;
  }
  closed_waiters_.push_back(std::move(pending));
}

// ---- callbacks ----

int ConnCore::on_handshake_completed() {
  handshake_done = true;
  complete_handshake_waiter();
  return 0;
}

int ConnCore::on_stateless_reset() {
  stateless_reset_ = true;
  return 0;
}

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  cid->datalen = length;
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint->reset_secret.data(), endpoint->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  register_cid(*cid);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  const auto key = conn_glue::cid_key(*cid);
  auto it = endpoint->by_cid.find(key);
  if (it != endpoint->by_cid.end() && it->second.get() == this) endpoint->by_cid.erase(it);
  std::erase(cids_, key);
  return 0;
}

int ConnCore::verify_certificate(gnutls_session_t session) {
  auto certificate = peer_certificate(session);
  if (!certificate) {
    verify_refusal_ = "no server certificate";
    return -1;
  }
  certificate->server_name = server_name_;
  if (!verifier_) return 0;
  try {
    if (auto refusal = verifier_(*certificate)) {
      verify_refusal_ = std::move(*refusal);
      return -1;
    }
  } catch (const std::exception& e) {
    verify_refusal_ = fmt::format("certificate check failed: {}", e.what());
    return -1;
  }
  return 0;
}

StreamState& ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local;
  s->bidi = ngtcp2_is_bidi_stream(id) != 0;
  const bool has_rx = s->bidi || !local;
  const bool has_tx = s->bidi || local;
  s->rx_done = !has_rx;
  s->tx_done = !has_tx;
  s->rx_window = limits_.stream_receive_window;
  auto& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

int ConnCore::on_stream_open(std::int64_t id) {
  auto& s = add_stream(id, false);
  if (!accept_peer_streams_) {
    // Nothing reads streams on this connection: stop them before they hold any credit.
    s.rx_done = true;
    s.tx_done = true;
    s.tx_reset = true;
    deferred_.push_back([this, id] {
      ngtcp2_conn_shutdown_stream(conn_, id, kStreamStopUnread);
      if (auto stopped = stream(id)) maybe_forget(*stopped);
    });
    return 0;
  }
  accept_queue_[s.bidi ? 1 : 0].push_back(id);
  wake_accept(s.bidi);
  return 0;
}

void ConnCore::wake_accept(bool bidi) {
  auto& queue = accept_queue_[bidi ? 1 : 0];
  auto& waiters = accept_waiters_[bidi ? 1 : 0];
  while (!queue.empty() && !waiters.empty()) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    auto s = stream(queue.front());
    if (!s) {
      queue.pop_front();
      waiters.push_front(std::move(waiter));
      continue;
    }
    if (waiter.complete(s)) queue.pop_front();
  }
}

void ConnCore::accept_stream(bool bidi, Pending<StreamResult> pending) {
  if (dead_ && accept_queue_[bidi ? 1 : 0].empty()) {
    pending.complete(Err(error().value_or(ConnectionError{})));
    return;
  }
  accept_waiters_[bidi ? 1 : 0].push_back(std::move(pending));
  wake_accept(bidi);
  if (dead_) {
    for (auto& waiter : accept_waiters_[bidi ? 1 : 0]) waiter.complete(Err(error().value_or(ConnectionError{})));
    accept_waiters_[bidi ? 1 : 0].clear();
  }
}

void ConnCore::open_stream(bool bidi, Pending<StreamResult> pending) {
  if (dead_) {
    pending.complete(Err(error().value_or(ConnectionError{})));
    return;
  }
  open_waiters_[bidi ? 1 : 0].push_back(std::move(pending));
  pump_open_waiters(bidi);
}

void ConnCore::pump_open_waiters(bool bidi) {
  auto& waiters = open_waiters_[bidi ? 1 : 0];
  while (!waiters.empty() && !dead_) {
    if (!waiters.front().active()) {
      waiters.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    if (rv != 0) {
      waiter.complete(Err(ConnectionError{ConnectionErrorKind::TransportError, 0, ngtcp2_strerror(rv)}));
      continue;
    }
    auto& s = add_stream(id, true);
    if (!waiter.complete(stream(id))) {
      // The opener has gone: give the stream up.
      release_send(stream(id));
      if (!s.rx_done) stop_stream(stream(id), kStreamStopUnread);
    }
  }
}

int ConnCore::on_extend_local_streams(bool bidi) {
  extend_local_[bidi ? 1 : 0] = true;
  return 0;
}

// ---- receiving ----

int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size) {
  auto s = stream(id);
  if (!s || s->rx_done) {
    // Nobody reads it any more: the bytes are consumed at once.
    ngtcp2_conn_extend_max_offset(conn_, size);
    return 0;
  }
  s->rx.insert(s->rx.end(), data, data + size);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  pump_reader(*s);
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  s->rx_reset = code;
  discard_rx(*s);
  pump_reader(*s);
  return 0;
}

void ConnCore::discard_rx(StreamState& s) {
  if (!s.rx.empty()) {
    ngtcp2_conn_extend_max_offset(conn_, s.rx.size());
    s.rx.clear();
    s.rx.shrink_to_fit();
  }
}

void ConnCore::pump_reader(StreamState& s) {
  if (!s.reader) return;
  if (!s.reader->active()) {
    s.reader.reset();
    return;
  }
  if (!s.rx.empty()) {
    const auto taken = s.rx.size();
    s.read_out.insert(s.read_out.end(), s.rx.begin(), s.rx.end());
    s.rx.clear();
    s.rx_taken += taken;
    ngtcp2_conn_extend_max_offset(conn_, taken);
  }
  if (s.read_out.size() > s.read_limit) {
    auto reader = std::move(*s.reader);
    s.reader.reset();
    s.read_out.clear();
    s.read_out.shrink_to_fit();
    s.rx_done = true;
    if (!s.rx_fin) {
      const auto id = s.id;
      deferred_.push_back([this, id] { ngtcp2_conn_shutdown_stream_read(conn_, id, kStreamStopTooLong); });
    }
    reader.complete(Err(StreamError{StreamErrorKind::TooLong, 0, std::nullopt}));
    maybe_forget(s);
    return;
  }
  if (s.rx_reset) {
    auto reader = std::move(*s.reader);
    s.reader.reset();
    s.rx_done = true;
    reader.complete(Err(StreamError{StreamErrorKind::Stopped, *s.rx_reset, std::nullopt}));
    maybe_forget(s);
    return;
  }
  if (s.rx_fin) {
    auto reader = std::move(*s.reader);
    s.reader.reset();
    s.rx_done = true;
    reader.complete(std::move(s.read_out));
    s.read_out = {};
    maybe_forget(s);
    return;
  }
  if (dead_) {
    auto reader = std::move(*s.reader);
    s.reader.reset();
    reader.complete(Err(conn_glue::lost(error())));
    return;
  }
  credit_reader(s);
}

void ConnCore::credit_reader(StreamState& s) {
  // The peer may run one window ahead of what was read, and one byte past the limit so that an
  // over-long stream shows at once.
  const std::uint64_t window = limits_.stream_receive_window;
  const std::uint64_t limit_end = static_cast<std::uint64_t>(s.read_limit) + 1;
  const std::uint64_t target = std::min(s.rx_taken + window, limit_end);
  if (target <= s.rx_window) return;
  auto increment = target - s.rx_window;
  // The library announces an increment only once it exceeds half the window; the last one
  // before the limit may be smaller, so it is raised to that (the reader still stops the
  // stream one byte past its limit).
  if (target == limit_end && increment * 2 <= window) increment = window / 2 + 1;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, increment);
  s.rx_window += increment;
}

void ConnCore::start_read(const std::shared_ptr<StreamState>& s, std::size_t limit, Pending<ReadResult> pending) {
  if (s->rx_done || s->reader) {
    pending.complete(Err(StreamError{StreamErrorKind::Finished, 0, std::nullopt}));
    return;
  }
  s->reader = std::move(pending);
  s->read_limit = limit;
  s->read_out.clear();
  pump_reader(*s);
}

void ConnCore::stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->rx_done) return;
  s->rx_done = true;
  if (!dead_ && !s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  if (!dead_) discard_rx(*s);
  if (s->reader) {
    s->reader->complete(Err(StreamError{StreamErrorKind::Finished, 0, std::nullopt}));
    s->reader.reset();
  }
  maybe_forget(*s);
}

void ConnCore::release_recv(const std::shared_ptr<StreamState>& s) { stop_stream(s, kStreamStopUnread); }

// ---- sending ----

void ConnCore::start_write(WriteOp op) {
  auto& s = *op.stream;
  if (dead_) {
    op.pending.complete(Err(conn_glue::lost(error())));
    return;
  }
  if (s.tx_stopped) {
    op.pending.complete(Err(StreamError{StreamErrorKind::Stopped, *s.tx_stopped, std::nullopt}));
    return;
  }
  if (s.fin_wanted || s.tx_reset) {
    op.pending.complete(Err(StreamError{StreamErrorKind::Finished, 0, std::nullopt}));
    return;
  }
  write_waiters_.push_back(std::move(op));
  pump_writes();
}

void ConnCore::pump_writes() {
  while (!write_waiters_.empty()) {
    auto& op = write_waiters_.front();
    auto& s = *op.stream;
    if (!op.pending.active()) {
      write_waiters_.pop_front();
      continue;
    }
    if (s.tx_stopped || s.tx_reset) {
      auto error = s.tx_stopped ? StreamError{StreamErrorKind::Stopped, *s.tx_stopped, std::nullopt}
                                : StreamError{StreamErrorKind::Finished, 0, std::nullopt};
      op.pending.complete(Err(error));
      write_waiters_.pop_front();
      continue;
    }
    const auto remaining = op.data->size() - op.pos;
    const auto room = limits_.send_window > unacked_ ? limits_.send_window - unacked_ : 0;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, room));
    if (take > 0) {
      if (op.pos == 0 && take == op.data->size()) {
        s.tx.push_back(std::move(*op.data));
        op.data->clear();
        op.pos = 0;
      } else {
        s.tx.emplace_back(op.data->begin() + static_cast<std::ptrdiff_t>(op.pos),
                          op.data->begin() + static_cast<std::ptrdiff_t>(op.pos + take));
        op.pos += take;
      }
      s.tx_end += take;
      unacked_ += take;
    }
    if (op.data->empty() || op.pos == op.data->size()) {
      op.pending.complete(WriteResult{});
      write_waiters_.pop_front();
      continue;
    }
    return;  // waits for acknowledgements
  }
}

void ConnCore::start_finish(const std::shared_ptr<StreamState>& s, Pending<WriteResult> pending) {
  if (s->tx_stopped) {
    pending.complete(Err(StreamError{StreamErrorKind::Stopped, *s->tx_stopped, std::nullopt}));
    return;
  }
  if (s->tx_reset || (s->fin_wanted && s->tx_done && s->finishers.empty() && s->fin_acked)) {
    pending.complete(Err(StreamError{StreamErrorKind::Finished, 0, std::nullopt}));
    return;
  }
  if (dead_ && !s->fin_acked) {
    pending.complete(Err(conn_glue::lost(error())));
    return;
  }
  s->fin_wanted = true;
  s->tx_done = true;
  s->finishers.push_back(std::move(pending));
  pump_finishers(*s);
}

void ConnCore::pump_finishers(StreamState& s) {
  if (s.finishers.empty()) return;
  if (s.tx_stopped) {
    for (auto& waiter : s.finishers) waiter.complete(Err(StreamError{StreamErrorKind::Stopped, *s.tx_stopped, std::nullopt}));
    s.finishers.clear();
    return;
  }
  if (!(s.fin_acked && s.tx_acked == s.tx_end)) return;
  for (auto& waiter : s.finishers) waiter.complete(WriteResult{});
  s.finishers.clear();
  maybe_forget(s);
}

int ConnCore::on_acked(std::int64_t id, std::uint64_t, std::uint64_t size) {
  auto s = stream(id);
  if (!s) return 0;
  s->tx_acked += size;
  unacked_ -= std::min(unacked_, size);
  while (!s->tx.empty() && s->tx_front + s->tx.front().size() <= s->tx_acked) {
    s->tx_front += s->tx.front().size();
    s->tx.pop_front();
  }
  if (s->fin_sent && s->tx_acked == s->tx_end && (size == 0 || !s->fin_alone)) s->fin_acked = true;
  pump_finishers(*s);
  pump_writes();
  return 0;
}

void ConnCore::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->tx_reset || s->fin_acked || dead_) {
    s->tx_done = true;
    return;
  }
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  s->tx_reset = true;
  s->tx_done = true;
  unacked_ -= std::min(unacked_, s->tx_end - s->tx_acked);
  s->tx.clear();
  for (auto& waiter : s->finishers) waiter.complete(Err(StreamError{StreamErrorKind::Finished, 0, std::nullopt}));
  s->finishers.clear();
  pump_writes();
  maybe_forget(*s);
}

void ConnCore::release_send(const std::shared_ptr<StreamState>& s) {
  if (!s->tx_done) reset_stream(s, 0);
}

int ConnCore::on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  s->quic_closed = true;
  const bool has_tx = s->bidi || s->local;
  if (has_tx && !s->fin_acked && !s->tx_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    // The peer's STOP_SENDING (the library answered it with RESET_STREAM): writers and
    // finishers learn its code.
    s->tx_stopped = code;
  }
  if (s->fin_sent && !s->tx_reset && !s->tx_stopped) {
    s->fin_acked = true;
    if (s->tx_acked < s->tx_end) {
      unacked_ -= std::min(unacked_, s->tx_end - s->tx_acked);
      s->tx_acked = s->tx_end;
      s->tx.clear();
    }
  } else if (s->tx_acked < s->tx_end) {
    unacked_ -= std::min(unacked_, s->tx_end - s->tx_acked);
    s->tx.clear();
  }
  pump_finishers(*s);
  if (s->reader && !s->rx_fin && !s->rx_reset) {
    s->rx_reset = 0;
    pump_reader(*s);
  }
  pump_writes();
  maybe_forget(*s);
  return 0;
}

void ConnCore::maybe_forget(StreamState& s) {
  // libngtcp2 0.12 never closes a peer-opened uni stream (fixed upstream in 0.13): its end is
  // the end of the receive half here.
  const bool transport_done = s.quic_closed || (!s.local && !s.bidi);
  if (!(transport_done && s.rx_done && s.tx_done && s.finishers.empty())) return;
  const bool remote = !s.local;
  const bool bidi = s.bidi;
  streams_.erase(s.id);
  if (remote && !dead_) {
    // The peer may open one more stream in its place.
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
}

}  // namespace velta::network::quic::detail
