#pragma once
// GnuTLS credentials and sessions for QUIC connections (TLS 1.3 only, no ALPN). Internal to
// the endpoint.

#include <memory>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "network/quic/quic_endpoint.hpp"
#include "util/result.hpp"

namespace velta::network::quic::detail {

class TlsCredentials {
 public:
  // The server's chain and key; fails with GnuTLS's text when it refuses them.
  static Result<std::shared_ptr<TlsCredentials>> server(const ServerIdentity& identity);
  // No trust anchors: clients check the server through their verifier.
  static Result<std::shared_ptr<TlsCredentials>> client();

  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials();

  gnutls_certificate_credentials_t get() const { return credentials_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // `ref` must outlive the session; `verify` runs when the server's certificate arrives.
  Result<void> init_client(const std::shared_ptr<TlsCredentials>& credentials, const std::string& server_name,
                           ngtcp2_crypto_conn_ref* ref, gnutls_certificate_verify_function* verify);
  Result<void> init_server(const std::shared_ptr<TlsCredentials>& credentials, ngtcp2_crypto_conn_ref* ref);

  gnutls_session_t get() const { return session_; }

 private:
  Result<void> init(const std::shared_ptr<TlsCredentials>& credentials, ngtcp2_crypto_conn_ref* ref, bool server);
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<TlsCredentials> credentials_;
};

// The end-entity certificate the peer presented, with its SHA-256; empty when there is none.
std::optional<PeerCertificate> peer_certificate(gnutls_session_t session);

}  // namespace velta::network::quic::detail
