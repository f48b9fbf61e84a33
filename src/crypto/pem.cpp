#include "crypto/pem.hpp"

#include <fstream>
#include <string_view>

#include "crypto/hash.hpp"
#include "util/base64.hpp"

namespace velta::crypto {

std::optional<Hash32> pem_fingerprint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t body = text.find('\n', begin);
  const std::size_t end = text.find("-----END ", begin);
  if (body == std::string::npos || end == std::string::npos || end < body) return std::nullopt;
  std::string base64;
  for (char c : std::string_view(text).substr(body + 1, end - body - 1)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.push_back(c);
  }
  auto decoded = util::base64_decode(base64);
  if (!decoded || decoded->empty()) return std::nullopt;
  return sha256(*decoded);
}

}  // namespace velta::crypto
