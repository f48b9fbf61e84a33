#pragma once
// The server's certificate chain and key from PEM files.

#include <string>
#include <string_view>
#include <vector>

#include "network/quic/quic_endpoint.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network::quic {

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and the decoded bytes.
struct PemBlock {
  std::string label;
  Bytes der;
};

// Every block of `text` in order; text outside blocks is ignored. A block without its end line,
// with a different end label or with invalid base64 fails the whole text.
Result<std::vector<PemBlock>> parse_pem(std::string_view text);

// Reads both files (certificate first), then takes every CERTIFICATE block of the certificate
// file as the chain, in file order, and the first PRIVATE KEY block (unencrypted PKCS#8) of the
// key file; other blocks are skipped. Fails with the I/O or PEM error text, or "No private key
// found".
Result<ServerIdentity> load_certs_and_key(const std::string& cert_path, const std::string& key_path);

}  // namespace velta::network::quic
