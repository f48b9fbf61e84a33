#pragma once
// Replaces a file's whole content so that a crash leaves either the old or the new content:
// a temporary file in the same directory is written, synced and renamed over the target.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::util {

// The new file gets the permission bits `mode` (not reduced by the umask); it never exists
// with wider bits meanwhile. Errors are the system's text of the failing step; the temporary
// file is removed then.
inline constexpr std::uint32_t kDefaultFileMode = 0644;
Status replace_file_contents(const std::string& path, ByteView content, std::uint32_t mode = kDefaultFileMode);
inline Status replace_file_contents(const std::string& path, std::string_view text,
                                    std::uint32_t mode = kDefaultFileMode) {
  return replace_file_contents(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace velta::util
