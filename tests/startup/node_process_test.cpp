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
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "netparams/network.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"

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
  void TearDown() override {
    if (mounted_) ::umount2((dir_ / "data").c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  std::string config() const { return (dir_ / "cfg" / "node.json").string(); }

  // Every file under `root` with its size, for comparing a folder before and after.
  static std::set<std::pair<std::string, std::uintmax_t>> tree(const fs::path& root) {
    std::set<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      files.emplace(fs::relative(entry.path(), root).string(), entry.is_regular_file() ? entry.file_size() : 0);
    }
    return files;
  }

  // Puts the data folder on a small tmpfs; false (with the reason) where mounting is not allowed.
  bool mount_small_data_disk(std::string& why) {
    fs::create_directories(dir_ / "data");
    if (::mount("tmpfs", (dir_ / "data").c_str(), "tmpfs", 0, "size=32m") != 0) {
      why = std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  // Starts the node; when `until` is given, waits for that line and then sends Ctrl+C.
  // `before_stop` runs once the line is seen, before Ctrl+C.
  Exit run(std::vector<std::string> args, const std::string& until = "", std::vector<std::string> extra_env = {},
           const std::function<void()>& before_stop = {}) {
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
      if (before_stop) before_stop();
      ::kill(pid, SIGINT);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
  }

  fs::path dir_;
  bool mounted_ = false;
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

TEST_F(NodeProcess, DatabaseFolderThatLostItsCurrentFileIsRefusedAndKept) {
  ASSERT_EQ(run({"--config", config()}, "Node is up").status, 0);
  const fs::path database = dir_ / "data" / "database";
  fs::remove(database / "CURRENT");
  const auto before = tree(database);
  Exit refused = run({"--config", config()});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("Database folder " + database.string() + " holds database files"), std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("but no CURRENT file"), std::string::npos);
  EXPECT_EQ(tree(database), before);
  EXPECT_EQ(refused.output.find("Fresh database initialised"), std::string::npos);
}

TEST_F(NodeProcess, DataFolderOfAnotherNetworkIsRefusedAsItWasFound) {
  ASSERT_EQ(run({"--config", config()}, "Node is up").status, 0);
  const netparams::NetworkConstants& ours = netparams::built_in_network();
  const auto known = netparams::known_networks();
  const auto foreign = std::find_if(known.begin(), known.end(), [&](const auto& n) { return n.name != ours.name; });
  ASSERT_NE(foreign, known.end());
  // Make the folder look like one written by the other network's program.
  {
    auto store = storage::Store::open((dir_ / "data" / "database").string(), storage::MAIN_COLUMN_FAMILIES);
    ASSERT_TRUE(store) << store.error();
    const auto meta = (*store)->cf(storage::META_CF);
    ASSERT_TRUE((*store)->put(meta, storage::META_GENESIS_STATE_INITIALIZED, "other-commitment"));
    ASSERT_TRUE((*store)->put(meta, storage::META_GENESIS_MANIFEST_COMMITMENT, "other-commitment"));
    ASSERT_TRUE((*store)->put(meta, storage::META_GENESIS_HASH, foreign->genesis_hash));
    ASSERT_TRUE((*store)->flush_all());
  }
  const fs::path hash_file = dir_ / "data" / "consensus" / "genesis_hash.txt";
  std::ofstream(hash_file) << foreign->genesis_hash;
  auto outside_database = [&] {
    auto files = tree(dir_ / "data");
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("database"); });
    return files;
  };
  const auto before = outside_database();

  Exit refused = run({"--config", config()});
  EXPECT_EQ(refused.status, 1) << refused.output;
  for (std::string_view text : {foreign->name, foreign->genesis_hash, ours.name, ours.canonical_genesis_hash}) {
    EXPECT_NE(refused.output.find(text), std::string::npos) << text << "\n" << refused.output;
  }
  EXPECT_EQ(read_file(hash_file), foreign->genesis_hash);
  EXPECT_EQ(outside_database(), before);
}

TEST_F(NodeProcess, FullDiskStopsTheNodeWithCodeOneAndKeepsItsData) {
  std::string why;
  if (!mount_small_data_disk(why)) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN): " << why;
  const fs::path filler = dir_ / "data" / "filler";
  // The disk fills while the node runs; its shutdown flush then fails.
  Exit full = run({"--config", config()}, "Node is up", {}, [&] {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(1 << 16, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  });
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_NE(full.output.find("context=database_write_failed code=1"), std::string::npos) << full.output;
  EXPECT_NE(full.output.find("No space left on device"), std::string::npos);
  EXPECT_EQ(full.output.find("Shutdown complete"), std::string::npos);

  fs::remove(filler);
  Exit again = run({"--config", config()}, "Node is up");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("Initialization already completed"), std::string::npos) << again.output;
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
