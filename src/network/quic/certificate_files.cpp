#include "network/quic/certificate_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/base64.hpp"

namespace velta::network::quic {
namespace pem_files {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("{}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Err(fmt::format("{}: read error", path));
  return out.str();
}

std::string_view trim(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The label of a "-----BEGIN X-----" / "-----END X-----" line, if `line` is one.
std::optional<std::string_view> label_of(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

}  // namespace pem_files

Result<std::vector<PemBlock>> parse_pem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<std::string> open_label;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = pem_files::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!open_label) {
      if (auto label = pem_files::label_of(line, pem_files::kBegin)) {
        open_label = std::string(*label);
        body.clear();
      }
      continue;
    }
    if (auto label = pem_files::label_of(line, pem_files::kEnd)) {
      if (*label != *open_label) {
        return Err(fmt::format("malformed PEM: \"-----BEGIN {}-----\" ends with \"-----END {}-----\"", *open_label, *label));
      }
      auto der = util::base64_decode(body);
      if (!der) return Err(fmt::format("malformed PEM: invalid base64 in the {} block", *open_label));
      blocks.push_back(PemBlock{std::move(*open_label), std::move(*der)});
      open_label.reset();
      continue;
    }
    if (line.starts_with(pem_files::kBegin)) {
      return Err(fmt::format("malformed PEM: \"-----BEGIN {}-----\" has no end line", *open_label));
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
  }
  if (open_label) return Err(fmt::format("malformed PEM: \"-----BEGIN {}-----\" has no end line", *open_label));
  return blocks;
}

Result<ServerIdentity> load_certs_and_key(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = pem_files::read_file(cert_path);
  if (!cert_text) return Err(std::move(cert_text.error()));
  auto key_text = pem_files::read_file(key_path);
  if (!key_text) return Err(std::move(key_text.error()));
  auto cert_blocks = parse_pem(*cert_text);
  if (!cert_blocks) return Err(std::move(cert_blocks.error()));
  auto key_blocks = parse_pem(*key_text);
  if (!key_blocks) return Err(std::move(key_blocks.error()));
  ServerIdentity identity;
  for (auto& block : *cert_blocks) {
    if (block.label == "CERTIFICATE") identity.chain.push_back(std::move(block.der));
  }
  for (auto& block : *key_blocks) {
    if (block.label == "PRIVATE KEY") {
      identity.key = std::move(block.der);
      return identity;
    }
  }
  return Err("No private key found");
}

}  // namespace velta::network::quic
