#pragma once
// Test helper: runs the velta-node executable as a user would, a devnet validator in a fresh
// scratch folder with free ports, or three localnet3 validators (Localnet3Cluster), and reads
// their logs and HTTP replies. Every process it started is stopped when the test ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/pem.hpp"
#include "network/http_client.hpp"
#include "network/pin_store.hpp"
#include "testing/temp_dir.hpp"
#include "util/hex.hpp"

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

// Claims `port` for this test process until it ends: an exclusive lock on a file named after
// the port, so that test processes running in parallel never hand out the same port while
// their nodes are still starting. The kernel drops the lock when the process exits.
inline bool claim_port(std::uint16_t port) {
  const node_process_fs::path folder = node_process_fs::temp_directory_path() / "velta-test-ports";
  std::error_code ignored;
  node_process_fs::create_directories(folder, ignored);
  const int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock folder: fall back to the bind check alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the life of the process
}

// A port free for TCP and UDP right now and claimed by no other test process, below the
// kernel's ephemeral range so that tests binding port 0 in parallel cannot be handed it.
inline std::uint16_t free_port() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    if (can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port) && claim_port(port)) return port;
  }
  return 0;
}

struct Exit {
  int status = -1;
  std::string output;
};

using Redirect = std::function<void(posix_spawn_file_actions_t&)>;

// Standard output and error both into `log`, emptied first.
inline Redirect output_to(const node_process_fs::path& log) {
  return [log](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  };
}

// Starts `binary` in `workdir` with a small environment: plaintext keys allowed, output not a
// terminal. `extra_env` entries "NAME=VALUE" add or replace a variable, a bare "NAME" removes
// it. `redirect` sets up the child's standard output and error. -1 when it could not start.
inline pid_t spawn_node(const std::string& binary, const node_process_fs::path& workdir, std::vector<std::string> args,
                        const std::vector<std::string>& extra_env, const Redirect& redirect) {
  std::vector<std::string> argv_text{binary};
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
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The JSON reply of a GET on `port` of 127.0.0.1, or nothing (no answer, another status).
inline std::optional<nlohmann::json> http_get_json(std::uint16_t port, const std::string& path, int expect = 200) {
  network::testing::HttpClient client(port);
  auto reply = client.request("GET", path);
  if (!reply || reply->status != expect) return std::nullopt;
  auto value = nlohmann::json::parse(reply->body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Polls `done` until it holds; false when the process `pid` ended first (it is reaped then)
// or `limit` passed.
inline bool wait_while_running(pid_t pid, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The absolute path of `program` on the test's PATH, or empty.
inline std::string find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = node_process_fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs `binary` with `args` in `workdir` until it ends (killed after `limit`); its status and
// its output (kept in `log`).
inline Exit run_program(const std::string& binary, const node_process_fs::path& workdir,
                        std::vector<std::string> args, const node_process_fs::path& log, std::chrono::seconds limit) {
  Exit exit;
  const pid_t pid = spawn_node(binary, workdir, std::move(args), {}, output_to(log));
  if (pid <= 0) return exit;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.output = read_file(log);
  return exit;
}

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

  // Puts the data folder on a small tmpfs (`size` as mount takes it); false (with the reason)
  // where mounting is not allowed.
  bool mount_small_data_disk(std::string& why, const std::string& size = "32m") {
    node_process_fs::create_directories(dir_ / "data");
    if (::mount("tmpfs", (dir_ / "data").c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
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

  // Starts the node in the scratch folder (see spawn_node).
  pid_t spawn(std::vector<std::string> args, std::vector<std::string> extra_env, const Redirect& redirect) {
    return spawn_node(VELTA_NODE_BINARY, dir_, std::move(args), extra_env, redirect);
  }

  // Starts the node; when `until` is given, waits for that line and then sends Ctrl+C.
  // `before_stop` runs once the line is seen, before Ctrl+C.
  Exit run(std::vector<std::string> args, const std::string& until = "", std::vector<std::string> extra_env = {},
           const std::function<void()>& before_stop = {}) {
    const node_process_fs::path log = dir_ / "node.log";
    const pid_t pid = spawn(std::move(args), std::move(extra_env), output_to(log));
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
    const pid_t pid = spawn(std::move(args), std::move(extra_env), output_to(dir_ / "node.log"));
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::string log_text() const { return read_file(dir_ / "node.log"); }

  // Polls `done` until it holds; false when the node ended first or `limit` passed.
  static bool wait_until(pid_t pid, const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    return wait_while_running(pid, done, limit);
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
    return http_get_json(http_port(), path, expect);
  }

  node_process_fs::path dir_;
  nlohmann::json config_;
  bool mounted_ = false;
  std::vector<pid_t> started_;
};

inline std::uint64_t json_u64(const nlohmann::json& value, const char* key) {
  return value.contains(key) && value[key].is_number_unsigned() ? value[key].get<std::uint64_t>() : 0;
}

// The balance a /balance reply gives (a number, or a number in text).
inline std::optional<std::uint64_t> balance_of(const std::optional<nlohmann::json>& reply) {
  if (!reply) return std::nullopt;
  if (reply->is_number_unsigned()) return reply->get<std::uint64_t>();
  if (reply->is_string()) return std::stoull(reply->get<std::string>());
  return std::nullopt;
}

// How often `needle` occurs in `text`.
inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A lone validator produces at once: no grace period for peer connections, no wait for gossip.
inline const char* const kNoProductionWaits[] = {"STARTUP_GRACE_SECS=0", "GOSSIP_WAIT_SECS=0"};

// Three localnet3 validators (the test-only velta-node-localnet3) on loopback, each in a folder
// of its own under one fresh temporary folder: the shipped config/localnet3-validatorN.json with
// free ports (each HTTP port + 1 left free for the consensus port), its `local_peers` naming the
// other two by their new ports, data in the folder, the repository's key files. A node runs with
// its folder as working directory (its certificates land in config/ there) and its output in
// node.log there, emptied at each start. Nothing starts until asked; every node still running is
// killed when the cluster goes, whatever way the test ends.
class Localnet3Cluster {
 public:
  static constexpr int kNodes = 3;

  Localnet3Cluster() : root_("velta-localnet3") {
    const node_process_fs::path source(VELTA_SOURCE_DIR);
    std::vector<nlohmann::json> shipped;
    for (int n = 1; n <= kNodes; ++n) {
      shipped.push_back(nlohmann::json::parse(
          read_file(source / "config" / ("localnet3-validator" + std::to_string(n) + ".json"))));
    }
    std::set<std::uint16_t> taken;
    for (int n = 1; n <= kNodes; ++n) {
      Node& node = at(n);
      node.dir = root_.path() / ("validator" + std::to_string(n));
      node_process_fs::create_directories(node.dir / "cfg");
      node.config = shipped[n - 1];
      node.config["http_port"] = unused_port(taken, true);
      node.config["port"] = unused_port(taken, false);
      node.config["udp_port"] = unused_port(taken, false);
      node.config["data_dir"] = (node.dir / "data").string();
      node.config["identity"]["keypair_path"] =
          (source / shipped[n - 1]["identity"]["keypair_path"].get<std::string>()).string();
    }
    // A local peer is named in the shipped files by another validator's ports: it gets that
    // validator's new ones.
    for (int n = 1; n <= kNodes; ++n) {
      for (auto& peer : at(n).config["local_peers"]) {
        for (int m = 1; m <= kNodes; ++m) {
          if (m == n || peer["quic"] != shipped[m - 1]["port"]) continue;
          peer["quic"] = at(m).config["port"];
          peer["udp"] = at(m).config["udp_port"];
          peer["http"] = at(m).config["http_port"];
        }
      }
      write_config(n);
    }
  }
  ~Localnet3Cluster() {
    for (int n = 1; n <= kNodes; ++n) {
      if (running(n)) stop(n, SIGKILL);
    }
  }
  Localnet3Cluster(const Localnet3Cluster&) = delete;
  Localnet3Cluster& operator=(const Localnet3Cluster&) = delete;

  // Node n (1 to 3): its configuration (write_config after a change), folder and ports.
  nlohmann::json& config(int n) { return at(n).config; }
  void write_config(int n) { std::ofstream(config_path(n)) << at(n).config.dump(2); }
  std::string config_path(int n) const { return (at(n).dir / "cfg" / "node.json").string(); }
  const node_process_fs::path& dir(int n) const { return at(n).dir; }
  std::uint16_t http_port(int n) const { return at(n).config["http_port"].get<std::uint16_t>(); }
  std::uint16_t quic_port(int n) const { return at(n).config["port"].get<std::uint16_t>(); }
  std::uint16_t udp_port(int n) const { return at(n).config["udp_port"].get<std::uint16_t>(); }

  // Started with every node: no production waits; a test may change it before starting.
  std::vector<std::string> env{kNoProductionWaits[0], kNoProductionWaits[1]};

  // Starts node n on its folder (again after a stop: same data, same ports); `extra_env` as
  // spawn_node takes it, on top of `env`. False when it could not start or already runs.
  bool start(int n, const std::vector<std::string>& extra_env = {}) {
    Node& node = at(n);
    if (node.pid > 0) return false;
    std::vector<std::string> all = env;
    all.insert(all.end(), extra_env.begin(), extra_env.end());
    node.pid = spawn_node(VELTA_NODE_LOCALNET3_BINARY, node.dir, {"--config", config_path(n)}, all,
                          output_to(node.dir / "node.log"));
    return node.pid > 0;
  }
  bool start_all(const std::vector<std::string>& extra_env = {}) {
    bool all = true;
    for (int n = 1; n <= kNodes; ++n) all = start(n, extra_env) && all;
    return all;
  }

  // Sends `signal` to node n and waits for its end; a node still there after `limit` is
  // killed (status -1). The exit code (-1 for a signal) and the log.
  Exit stop(int n, int signal = SIGTERM, std::chrono::seconds limit = 60s) {
    Node& node = at(n);
    if (node.pid <= 0) return Exit{-1, log_text(n)};
    ::kill(node.pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t done = 0;
    while ((done = ::waitpid(node.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (done == 0) {
      ::kill(node.pid, SIGKILL);
      ::waitpid(node.pid, &status, 0);
      status = -1;
    }
    node.pid = -1;
    return Exit{status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, log_text(n)};
  }
  Exit kill(int n) { return stop(n, SIGKILL); }

  // True while node n runs (a node that ended by itself is reaped here).
  bool running(int n) {
    Node& node = at(n);
    if (node.pid <= 0) return false;
    int status = 0;
    if (::waitpid(node.pid, &status, WNOHANG) == 0) return true;
    node.pid = -1;
    return false;
  }
  std::string log_text(int n) const { return read_file(at(n).dir / "node.log"); }

  // Polls `done` until it holds; false when node n ended first or `limit` passed.
  bool wait_for(int n, const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    Node& node = at(n);
    if (node.pid <= 0) return false;
    if (wait_while_running(node.pid, done, limit)) return true;
    running(n);
    return false;
  }
  bool wait_for_log(int n, const std::string& line, std::chrono::seconds limit = 120s) {
    return wait_for(n, [&] { return log_text(n).find(line) != std::string::npos; }, limit);
  }
  // Waits until node n answers a GET of `path` with 200 and a JSON body; that body.
  std::optional<nlohmann::json> wait_for_json(int n, const std::string& path, std::chrono::seconds limit = 120s) {
    std::optional<nlohmann::json> body;
    wait_for(n, [&] { return (body = get_json(n, path)).has_value(); }, limit);
    return body;
  }

  // The JSON reply of a GET on node n's HTTP port, or nothing (no answer, another status).
  std::optional<nlohmann::json> get_json(int n, const std::string& path, int expect = 200) const {
    return http_get_json(http_port(n), path, expect);
  }

  // `peers.connected` of node n's health reply; nothing without one.
  std::optional<std::uint64_t> connected_peers(int n) const {
    auto health = get_json(n, "/api/health");
    if (!health || !health->contains("peers")) return std::nullopt;
    return json_u64((*health)["peers"], "connected");
  }

  // `finalized_slot` of node n's chain summary, or nothing without an answer.
  std::optional<std::uint64_t> finalized_slot(int n) const {
    auto info = get_json(n, "/api/chain_info");
    if (!info || !info->contains("finalized_slot") || !(*info)["finalized_slot"].is_number_unsigned()) return std::nullopt;
    return (*info)["finalized_slot"].get<std::uint64_t>();
  }
  // A text member of the block node n serves for `slot` (`GET /block/{slot}`); empty without one.
  std::string block_field(int n, std::uint64_t slot, const char* field) const {
    auto block = get_json(n, "/block/" + std::to_string(slot));
    if (!block || !block->contains(field) || !(*block)[field].is_string()) return {};
    return (*block)[field].get<std::string>();
  }
  // The leaders of the blocks node n holds in the `window` slots up to its finalized slot.
  std::set<std::string> recent_finalized_leaders(int n, std::uint64_t window = 64) const {
    std::set<std::string> leaders;
    const std::uint64_t top = finalized_slot(n).value_or(0);
    for (std::uint64_t slot = top; slot > 0 && slot + window > top; --slot) {
      if (auto leader = block_field(n, slot, "leader_pubkey"); !leader.empty()) leaders.insert(leader);
    }
    return leaders;
  }
  // Waits until every node has finalized a slot; the highest of their finalized slots, or
  // nothing when one node did not finalize within `limit`.
  std::optional<std::uint64_t> wait_for_first_finality(std::chrono::seconds limit = 240s) {
    std::uint64_t highest = 0;
    for (int n = 1; n <= kNodes; ++n) {
      if (!wait_for(n, [&] { return finalized_slot(n).value_or(0) > 0; }, limit)) return std::nullopt;
      highest = std::max(highest, finalized_slot(n).value_or(0));
    }
    return highest;
  }
  // Waits until each of `nodes` has finalized a slot above `slot`; false when one did not within `limit`.
  bool wait_for_finality_past(std::uint64_t slot, const std::vector<int>& nodes, std::chrono::seconds limit = 240s) {
    for (int n : nodes) {
      if (!wait_for(n, [&] { return finalized_slot(n).value_or(0) > slot; }, limit)) return false;
    }
    return true;
  }
  // The last `lines` lines of every node's log, for failure messages.
  std::string log_tails(std::size_t lines = 200) const {
    std::string out;
    for (int n = 1; n <= kNodes; ++n) {
      const std::string text = log_text(n);
      std::size_t from = text.size();
      for (std::size_t seen = 0; seen < lines && from != std::string::npos && from > 0; ++seen) {
        from = text.rfind('\n', from - 1);
      }
      out += "===== validator " + std::to_string(n) + "\n" + text.substr(from == std::string::npos ? 0 : from);
    }
    return out;
  }

  // Every node's peer section of its health reply and its log, for failure messages.
  std::string logs_with_peers() const {
    std::string out;
    for (int n = 1; n <= kNodes; ++n) {
      auto health = get_json(n, "/api/health");
      out += "===== validator " + std::to_string(n) + " peers: " +
             (health && health->contains("peers") ? (*health)["peers"].dump() : std::string("-")) + "\n" +
             log_text(n);
    }
    return out;
  }

  // Node n's TLS certificate fingerprint (hex SHA-256 of its DER), from the certificate in its
  // config folder; empty while there is none.
  std::string certificate_fingerprint(int n) const {
    std::error_code ec;
    for (const auto& entry : node_process_fs::directory_iterator(at(n).dir / "config", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find("_cert.pem") == std::string::npos) continue;
      if (auto digest = crypto::pem_fingerprint(entry.path().string())) return util::hex_encode(*digest);
    }
    return {};
  }

  // Node n's node id, read from the name of its certificate file; empty while there is none.
  std::string node_id(int n) const {
    std::error_code ec;
    for (const auto& entry : node_process_fs::directory_iterator(at(n).dir / "config", ec)) {
      const std::string name = entry.path().filename().string();
      const std::string prefix = "validator_", suffix = "_cert.pem";
      if (name.starts_with(prefix) && name.ends_with(suffix)) {
        return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      }
    }
    return {};
  }

  // The pin records of node n's pin file `label` (the per-peer pins are "global"): pin key and
  // fingerprint.
  std::map<std::string, std::string> pins(int n, const std::string& label = "global") const {
    std::map<std::string, std::string> out;
    auto store = nlohmann::json::parse(read_file(at(n).dir / network::pin_file_path(label)), nullptr, false);
    if (store.is_discarded() || !store.contains("entries")) return out;
    for (const auto& [key, record] : store["entries"].items()) {
      if (record.contains("sha256_fp") && record["sha256_fp"].is_string()) out[key] = record["sha256_fp"];
    }
    return out;
  }

 private:
  struct Node {
    node_process_fs::path dir;
    nlohmann::json config;
    pid_t pid = -1;
  };

  Node& at(int n) { return nodes_.at(static_cast<std::size_t>(n - 1)); }
  const Node& at(int n) const { return nodes_.at(static_cast<std::size_t>(n - 1)); }

  // A free port none of the cluster's takes yet; with `and_next`, the one above it free too.
  static std::uint16_t unused_port(std::set<std::uint16_t>& taken, bool and_next) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::uint16_t port = free_port();
      if (port == 0 || taken.count(port) != 0) continue;
      if (and_next && (taken.count(port + 1) != 0 || !can_bind(SOCK_STREAM, static_cast<std::uint16_t>(port + 1)) ||
                       !claim_port(static_cast<std::uint16_t>(port + 1)))) {
        continue;
      }
      taken.insert(port);
      if (and_next) taken.insert(static_cast<std::uint16_t>(port + 1));
      return port;
    }
    return 0;
  }

  TempDir root_;
  std::array<Node, kNodes> nodes_;
};

}  // namespace velta::test_support
