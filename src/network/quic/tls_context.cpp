#include "network/quic/tls_context.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace velta::network::quic::detail {
namespace tls_setup {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(const char* what, int rv) { return fmt::format("{}: {}", what, gnutls_strerror(rv)); }

gnutls_datum_t datum(const std::vector<std::uint8_t>& bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

bool is_ip_address(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace tls_setup

TlsCredentials::~TlsCredentials() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::server(const ServerIdentity& identity) {
  if (identity.chain.empty()) return Err("no certificate in the chain");
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&out->credentials_);
  if (rv != GNUTLS_E_SUCCESS) return Err(tls_setup::gnutls_text("TLS credentials", rv));

  auto* certs = static_cast<gnutls_pcert_st*>(gnutls_calloc(identity.chain.size(), sizeof(gnutls_pcert_st)));
  if (certs == nullptr) return Err("TLS credentials: out of memory");
  std::size_t imported = 0;
  auto release = [&] {
    for (std::size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&certs[i]);
    gnutls_free(certs);
  };
  for (const auto& der : identity.chain) {
    auto data = tls_setup::datum(der);
    rv = gnutls_pcert_import_x509_raw(&certs[imported], &data, GNUTLS_X509_FMT_DER, 0);
    if (rv != GNUTLS_E_SUCCESS) {
      release();
      return Err(tls_setup::gnutls_text("certificate", rv));
    }
    ++imported;
  }
  gnutls_privkey_t key = nullptr;
  rv = gnutls_privkey_init(&key);
  if (rv == GNUTLS_E_SUCCESS) {
    auto data = tls_setup::datum(identity.key);
    rv = gnutls_privkey_import_x509_raw(key, &data, GNUTLS_X509_FMT_DER, nullptr, 0);
  }
  if (rv != GNUTLS_E_SUCCESS) {
    if (key) gnutls_privkey_deinit(key);
    release();
    return Err(tls_setup::gnutls_text("private key", rv));
  }
  // On success the credentials own the certificates and the key (not the array).
  rv = gnutls_certificate_set_key(out->credentials_, nullptr, 0, certs, static_cast<int>(imported), key);
  if (rv != GNUTLS_E_SUCCESS) {
    gnutls_privkey_deinit(key);
    release();
    return Err(tls_setup::gnutls_text("certificate and key", rv));
  }
  gnutls_free(certs);
  return out;
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::client() {
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&out->credentials_);
  if (rv != GNUTLS_E_SUCCESS) return Err(tls_setup::gnutls_text("TLS credentials", rv));
  return out;
}

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
}

Result<void> TlsSession::init(const std::shared_ptr<TlsCredentials>& credentials, ngtcp2_crypto_conn_ref* ref,
                              bool server) {
  credentials_ = credentials;
  int rv = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != GNUTLS_E_SUCCESS) return Err(tls_setup::gnutls_text("TLS session", rv));
  rv = gnutls_priority_set_direct(session_, tls_setup::kPriority, nullptr);
  if (rv != GNUTLS_E_SUCCESS) return Err(tls_setup::gnutls_text("TLS priority", rv));
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
              : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return Err("TLS session: QUIC set-up failed");
  gnutls_session_set_ptr(session_, ref);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials->get());
  if (rv != GNUTLS_E_SUCCESS) return Err(tls_setup::gnutls_text("TLS credentials", rv));
  return {};
}

Result<void> TlsSession::init_client(const std::shared_ptr<TlsCredentials>& credentials, const std::string& server_name,
                                     ngtcp2_crypto_conn_ref* ref, gnutls_certificate_verify_function* verify) {
  if (auto ready = init(credentials, ref, false); !ready) return ready;
  gnutls_session_set_verify_function(session_, verify);
  if (!server_name.empty() && !tls_setup::is_ip_address(server_name)) {
    const int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv != GNUTLS_E_SUCCESS) return Err(tls_setup::gnutls_text("TLS server name", rv));
  }
  return {};
}

Result<void> TlsSession::init_server(const std::shared_ptr<TlsCredentials>& credentials, ngtcp2_crypto_conn_ref* ref) {
  if (auto ready = init(credentials, ref, true); !ready) return ready;
  // No client certificate: peers prove who they are in their own handshake.
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  return {};
}

std::optional<PeerCertificate> peer_certificate(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::nullopt;
  PeerCertificate out;
  out.der.assign(certs[0].data, certs[0].data + certs[0].size);
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, out.sha256.data()) != GNUTLS_E_SUCCESS) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velta::network::quic::detail
