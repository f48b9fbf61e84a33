#pragma once
// The node's self-signed TLS server certificate: an Ed25519 key of its own (PKCS#8 PEM) and
// a certificate (PEM) whose DNS names cover the loopback names, the node id and a fixed set
// of private-network wildcards. Generated once per pair of paths and reused afterwards.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::crypto {

// The fixed names of the certificate: the subject's common name and the wildcard DNS names
// that follow the loopback names, the node id and "node-{id}" (mDNS, blockchain, LAN,
// internal, cluster, Kubernetes, Docker, Consul).
inline constexpr std::string_view kServerCertificateCommonName = "velta-node";
inline constexpr std::array<std::string_view, 8> kServerCertificateWildcards{
    "*.local",   "*.blockchain",          "*.lan",           "*.internal",
    "*.cluster", "*.svc.cluster.local",   "*.docker.internal", "*.service.consul"};

// The 13 DNS names of a certificate for `node_id`, in order.
std::array<std::string, 13> server_certificate_names(std::string_view node_id);

// Creates "config" (with missing ancestors) under the working directory unless something
// exists there; "Failed to create config directory: {}" otherwise.
Status ensure_config_directory();

// Keeps an existing pair (both paths exist: nothing is read) or generates a new key and
// certificate for `node_id`. Each file is written to a temporary and renamed into place, the
// certificate first; the key gets mode 0600.
Status ensure_server_certificate(const std::string& node_id, const std::string& cert_path,
                                 const std::string& key_path);

struct ServerCertificatePaths {
  std::string cert;
  std::string key;
};

// "config/validator_{id}_cert.pem" / "config/validator_{id}_key.pem" with a node id,
// "config/server_cert.pem" / "config/server_key.pem" without one.
ServerCertificatePaths server_certificate_paths(const std::optional<std::string>& node_id);

// The start-up step: with a node id, ensure_server_certificate on its paths (a failure is
// left to the transport, which finds the files missing); without one nothing is generated.
// Either way the paths to hand to the transport.
ServerCertificatePaths prepare_server_certificate(const std::optional<std::string>& node_id);

// One line about CERT_ROTATION_HOURS: a warning that it is ignored when set (any value),
// otherwise a note that rotation is an operator procedure. Starts nothing.
void log_cert_rotation_policy(const std::optional<std::string>& node_id);

}  // namespace velta::crypto
