#pragma once
// Base64 text, standard alphabet with padding.
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::util {

std::string base64_encode(ByteView data);
// Requires canonical padded input of the standard alphabet.
Result<Bytes> base64_decode(std::string_view text);

}  // namespace velta::util
