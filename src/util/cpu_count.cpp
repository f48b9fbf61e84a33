#include "util/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "util/env.hpp"

namespace velta::util {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = text.find(sep);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return parts;
}

std::vector<std::string_view> lines(std::string_view text) {
  auto parts = split(text, '\n');
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  text = util::trim_ascii(text);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto value = util::parse_unsigned<std::uint64_t>(text);
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

bool has_item(std::string_view list, std::string_view item) {
  for (auto part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

std::size_t affinity_or_online_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

std::optional<std::size_t> cpus_from_quota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  auto cpus = static_cast<std::size_t>((quota + period - 1) / period);
  return cpus == 0 ? 1 : cpus;
}

std::optional<std::size_t> parse_cpu_max(std::string_view text) {
  auto fields = split(util::trim_ascii(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = parse_signed(fields[0]);
  auto period = parse_signed(fields[1]);
  if (!quota || !period) return std::nullopt;
  return cpus_from_quota(*quota, *period);
}

std::optional<std::string> cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo,
                                      std::string_view controller) {
  bool unified = controller.empty();
  // The process's path in the hierarchy: "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1).
  std::optional<std::string_view> path;
  for (auto line : lines(proc_cgroup)) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    std::string_view rest = line.substr(fields[0].size() + fields[1].size() + 2);
    if (unified ? (fields[0] == "0" && fields[1].empty()) : has_item(fields[1], controller)) {
      path = rest;
      break;
    }
  }
  if (!path) return std::nullopt;
  // Where that hierarchy is mounted: "id parent dev root mount-point options [optional...] - type source super".
  for (auto line : lines(mountinfo)) {
    auto fields = split(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 3 >= fields.size()) continue;
    std::string_view type = fields[dash + 1];
    std::string_view super = fields[dash + 3];
    bool match = unified ? type == "cgroup2" : (type == "cgroup" && has_item(super, controller));
    if (!match) continue;
    std::string_view root = fields[3];
    std::string_view mount = fields[4];
    std::string_view relative = *path;
    if (root != "/") {
      if (relative.substr(0, root.size()) != root) continue;
      relative.remove_prefix(root.size());
    }
    std::string dir(mount);
    if (!relative.empty() && relative != "/") dir += relative;
    return dir;
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_cpu_quota() {
  auto proc_cgroup = read_file("/proc/self/cgroup");
  auto mountinfo = read_file("/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) return std::nullopt;
  if (auto dir = cgroup_dir(*proc_cgroup, *mountinfo, "")) {
    if (auto text = read_file(*dir + "/cpu.max")) return parse_cpu_max(*text);
  }
  if (auto dir = cgroup_dir(*proc_cgroup, *mountinfo, "cpu")) {
    auto quota = read_file(*dir + "/cpu.cfs_quota_us");
    auto period = read_file(*dir + "/cpu.cfs_period_us");
    if (quota && period) {
      auto q = parse_signed(*quota);
      auto p = parse_signed(*period);
      if (q && p) return cpus_from_quota(*q, *p);
    }
  }
  return std::nullopt;
}

std::size_t available_cpus() {
  static const std::size_t cached = [] {
    if (auto quota = cgroup_cpu_quota()) return *quota;
    return affinity_or_online_cpus();
  }();
  return cached;
}

}  // namespace velta::util
