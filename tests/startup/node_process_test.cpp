// Runs the velta-node executable as a user would: a devnet validator in a fresh folder,
// stopped with Ctrl+C, started again on the same data.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool can_bind(int type, std::uint16_t port) {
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
std::uint16_t free_port() {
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

class NodeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velta-node-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cfg");
    auto config = nlohmann::json::parse(read_file(fs::path(VELTA_SOURCE_DIR) / "config" / "devnet.json"));
    config["http_port"] = free_port();
    config["port"] = free_port();
    config["udp_port"] = free_port();
    config["data_dir"] = (dir_ / "data").string();
    config["identity"]["keypair_path"] =
        (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "validator_keypair.json").string();
    std::ofstream(dir_ / "cfg" / "node.json") << config.dump(2);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the node; when `until` is given, waits for that line and then sends Ctrl+C.
  Exit run(std::vector<std::string> args, const std::string& until = "", std::vector<std::string> extra_env = {}) {
    const fs::path log = dir_ / "node.log";
    std::vector<std::string> argv_text{VELTA_NODE_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"VELTA_ALLOW_PLAINTEXT_KEYS=1", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};

    if (!until.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (read_file(log).find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
        std::this_thread::sleep_for(20ms);
      }
      ::kill(pid, SIGINT);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
  }

  fs::path dir_;
};

TEST_F(NodeProcess, DevnetValidatorStartsStopsAndRestartsOnItsData) {
  const std::string config = (dir_ / "cfg" / "node.json").string();
  Exit first = run({"--config", config}, "Node is up");
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("VELTA Runtime: "), std::string::npos);
  EXPECT_NE(first.output.find("Fresh database initialised with 1 validator(s)"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("publicly known development key"), std::string::npos);
  EXPECT_NE(first.output.find("Shutdown complete. All state persisted."), std::string::npos);

  Exit second = run({"--config", config}, "Node is up");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Initialization already completed"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("Persisted account validation passed"), std::string::npos);
}

TEST_F(NodeProcess, CommandLineErrorsAndHelp) {
  Exit help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--config"), std::string::npos);
  Exit unknown = run({"--no-such-option"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("--no-such-option"), std::string::npos);
}

TEST_F(NodeProcess, ValidatorWithUnsafeOverrideRefusesToStart) {
  // The role comes from the option alone; the environment does not name a validator.
  Exit refused = run({"--config", (dir_ / "cfg" / "node.json").string(), "--node-type", "validator"}, "",
                     {"FORCE_LEADER=1"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("FORCE_LEADER"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("Node is up"), std::string::npos);
}

}  // namespace
}  // namespace velta::startup
