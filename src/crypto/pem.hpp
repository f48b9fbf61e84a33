#pragma once
// PEM files: the digest of a file's first block.
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace velta::crypto {

// SHA-256 of the decoded contents of the first PEM block in the file (read through an 8 KiB
// buffer); nothing when the file cannot be read or holds no well-formed block.
std::optional<Hash32> pem_fingerprint(const std::string& path);

}  // namespace velta::crypto
