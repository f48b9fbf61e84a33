#include "storage/host_probes.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/env.hpp"

extern char** environ;

namespace velta::storage {
namespace {

constexpr std::size_t kProbeOutputCap = 64 * 1024;

// Runs `argv` (argv[0] found on PATH) with its standard output captured, at most
// kProbeOutputCap bytes kept; the rest is read and dropped so the child never blocks.
Result<std::string> run_probe(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Err(std::string(std::strerror(rc)));
  }
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kProbeOutputCap - std::min(out.size(), kProbeOutputCap);
    out.append(buf.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Invalid UTF-8 is kept as it stands: only ASCII digits and white space are looked at.
std::string_view probe_trim(std::string_view text) { return util::trim_white_space(text); }

}  // namespace

std::string_view check_severity_name(CheckSeverity severity) {
  static constexpr std::array<std::string_view, 4> kNames = {"INFO", "WARN", "CRIT", "FATAL"};
  return kNames[static_cast<std::size_t>(severity)];
}

PreflightCheckResult fd_limit_check(const std::optional<std::string>& ulimit_output) {
  PreflightCheckResult r;
  r.name = "File Descriptors";
  r.passed = true;
  if (!ulimit_output) {
    r.severity = CheckSeverity::WARN;
    r.message = "Could not check FD limits";
    return r;
  }
  const std::string_view trimmed = probe_trim(*ulimit_output);
  auto limit = util::parse_unsigned_u64(trimmed);
  if (!limit) {
    r.severity = CheckSeverity::WARN;
    r.message = fmt::format("Could not parse FD limit: {}", trimmed);
  } else if (*limit > 65'535) {
    r.severity = CheckSeverity::INFO;
    r.message = fmt::format("FD limit: {}", *limit);
  } else {
    r.severity = CheckSeverity::WARN;
    r.message = fmt::format("FD limit is {} (recommended: 65536+)", *limit);
    r.recommendation = "Run 'ulimit -n 65536' or set in /etc/security/limits.conf";
  }
  return r;
}

PreflightCheckResult check_fd_limit() {
  auto out = run_probe({"sh", "-c", "ulimit -n"});
  return fd_limit_check(out ? std::optional<std::string>(std::move(*out)) : std::nullopt);
}

Result<DiskSpace> parse_df_output(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return Err(std::string("Unexpected df output format"));
  std::vector<std::string_view> fields;
  std::string_view rest = lines[1];
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\v\f\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\v\f\r");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  auto field = [&](std::size_t i) {
    std::string_view f = i < fields.size() ? fields[i] : std::string_view("0");
    while (f.ends_with('M')) f.remove_suffix(1);
    return f;
  };
  const std::string_view avail_text = field(0);
  const std::string_view size_text = field(1);
  auto avail = util::parse_unsigned_u64(avail_text);
  if (!avail) return Err(fmt::format("Could not parse df avail: {}", avail_text));
  auto size = util::parse_unsigned_u64(size_text);
  if (!size) return Err(fmt::format("Could not parse df size: {}", size_text));
  return DiskSpace{*avail, *size};
}

Result<DiskSpace> df_space_mb(const std::string& path) {
  auto out = run_probe({"df", "--output=avail,size", "-BM", path});
  if (!out) return Err(fmt::format("Failed to run df: {}", out.error()));
  return parse_df_output(*out);
}

}  // namespace velta::storage
