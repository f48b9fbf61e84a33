#pragma once
// Replaces a file's whole content so that a crash leaves either the old or the new content:
// a temporary file in the same directory is written, synced and renamed over the target.
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::util {

// Errors are the system's text of the failing step; the temporary file is removed then.
Status replace_file_contents(const std::string& path, ByteView content);
inline Status replace_file_contents(const std::string& path, std::string_view text) {
  return replace_file_contents(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velta::util
