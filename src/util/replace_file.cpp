#include "util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velta::util {
namespace {

std::string replace_file_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

Status replace_file_contents(const std::string& path, ByteView content, std::uint32_t mode) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Err(replace_file_error(errno));
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(replace_file_error(err));
  };
  // mkstemp creates 0600, so a narrower mode never passes through a wider one.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(replace_file_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(replace_file_error(err));
  }
  return {};
}

}  // namespace velta::util
