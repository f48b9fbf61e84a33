#pragma once
// Test helper: runs the velta-node executable as a user would, a devnet validator in a fresh
// scratch folder with free ports, and reads its log and HTTP replies. Every process it started
// is stopped when the test ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/http_client.hpp"

namespace velta::test_support {

namespace node_process_fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const node_process_fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool can_bind(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A port free for TCP and UDP right now, below the kernel's ephemeral range so that tests
// binding port 0 in parallel cannot be handed it meanwhile.
inline std::uint16_t free_port() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    if (can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

struct Exit {
  int status = -1;
  std::string output;
};

class NodeProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = node_process_fs::temp_directory_path() / ("velta-node-test-" + std::to_string(::getpid()));
    node_process_fs::remove_all(dir_);
    node_process_fs::create_directories(dir_ / "cfg");
    config_ = nlohmann::json::parse(read_file(node_process_fs::path(VELTA_SOURCE_DIR) / "config" / "devnet.json"));
    config_["http_port"] = free_port();
    config_["port"] = free_port();
    config_["udp_port"] = free_port();
    config_["data_dir"] = (dir_ / "data").string();
    config_["identity"]["keypair_path"] =
        (node_process_fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "validator_keypair.json").string();
    // The chain stays at genesis unless a test turns consensus (and block production) on.
    config_["disable_consensus"] = true;
    write_config();
  }
  void TearDown() override {
    // A node a failed assertion left running is stopped, so no test leaves a process behind.
    for (const pid_t pid : started_) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != 0) continue;  // reaped already, or ended now
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (mounted_) ::umount2((dir_ / "data").c_str(), MNT_DETACH);
    node_process_fs::remove_all(dir_);
  }

  std::string config_path() const { return (dir_ / "cfg" / "node.json").string(); }

  // Every file under `root` with its size, for comparing a folder before and after.
  static std::set<std::pair<std::string, std::uintmax_t>> tree(const node_process_fs::path& root) {
    std::set<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& entry : node_process_fs::recursive_directory_iterator(root)) {
      files.emplace(node_process_fs::relative(entry.path(), root).string(), entry.is_regular_file() ? entry.file_size() : 0);
    }
    return files;
  }

  // Puts the data folder on a small tmpfs; false (with the reason) where mounting is not allowed.
  bool mount_small_data_disk(std::string& why) {
    node_process_fs::create_directories(dir_ / "data");
    if (::mount("tmpfs", (dir_ / "data").c_str(), "tmpfs", 0, "size=32m") != 0) {
      why = std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  // Writes the configuration file from the test's configuration, changed by `edit`.
  std::string write_config(const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json config = config_;
    if (edit) edit(config);
    std::ofstream(config_path()) << config.dump(2);
    return config_path();
  }

  // Starts the node in the scratch folder with a small environment: plaintext keys allowed,
  // output not a terminal. `extra_env` entries "NAME=VALUE" add or replace a variable, a bare
  // "NAME" removes it. `redirect` sets up the child's standard output and error.
  pid_t spawn(std::vector<std::string> args, std::vector<std::string> extra_env,
              const std::function<void(posix_spawn_file_actions_t&)>& redirect) {
    std::vector<std::string> argv_text{VELTA_NODE_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"VELTA_ALLOW_PLAINTEXT_KEYS=1", "PATH=/usr/bin:/bin"};
    for (const std::string& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('='));
      std::erase_if(env_text, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
      if (extra.find('=') != std::string::npos) env_text.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    redirect(actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // Starts the node; when `until` is given, waits for that line and then sends Ctrl+C.
  // `before_stop` runs once the line is seen, before Ctrl+C.
  Exit run(std::vector<std::string> args, const std::string& until = "", std::vector<std::string> extra_env = {},
           const std::function<void()>& before_stop = {}) {
    const node_process_fs::path log = dir_ / "node.log";
    const pid_t pid = spawn(std::move(args), std::move(extra_env), [&](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    });
    if (pid <= 0) return {};

    if (!until.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (read_file(log).find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
        std::this_thread::sleep_for(20ms);
      }
      if (before_stop) before_stop();
      ::kill(pid, SIGINT);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
  }

  // Starts the node in the background with its output in node.log.
  pid_t start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    const node_process_fs::path log = dir_ / "node.log";
    const pid_t pid = spawn(std::move(args), std::move(extra_env), [&](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    });
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::string log_text() const { return read_file(dir_ / "node.log"); }

  // Polls `done` until it holds; false when the node ended first or `limit` passed.
  static bool wait_until(pid_t pid, const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Sends `signal` and waits for the exit; the status and the time the node took to end.
  std::pair<Exit, std::chrono::milliseconds> stop(pid_t pid, int signal = SIGINT) {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    return {Exit{WIFEXITED(status) ? WEXITSTATUS(status) : -1, log_text()}, took};
  }

  std::uint16_t http_port() const { return config_["http_port"].get<std::uint16_t>(); }

  // The JSON reply of a GET on the node's HTTP port, or nothing (no answer, another status).
  std::optional<nlohmann::json> get_json(const std::string& path, int expect = 200) const {
    network::testing::HttpClient client(http_port());
    auto reply = client.request("GET", path);
    if (!reply || reply->status != expect) return std::nullopt;
    auto value = nlohmann::json::parse(reply->body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }

  node_process_fs::path dir_;
  nlohmann::json config_;
  bool mounted_ = false;
  std::vector<pid_t> started_;
};

inline std::uint64_t json_u64(const nlohmann::json& value, const char* key) {
  return value.contains(key) && value[key].is_number_unsigned() ? value[key].get<std::uint64_t>() : 0;
}

// How often `needle` occurs in `text`.
inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A lone validator produces at once: no grace period for peer connections, no wait for gossip.
inline const char* const kNoProductionWaits[] = {"STARTUP_GRACE_SECS=0", "GOSSIP_WAIT_SECS=0"};

}  // namespace velta::test_support
