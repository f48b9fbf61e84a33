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

#include "node/node_identity.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"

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

  std::string config_path() const { return (dir_ / "cfg" / "node.json").string(); }
  template <class Edit>
  void edit_config(Edit edit) {
    auto config = nlohmann::json::parse(read_file(config_path()));
    edit(config);
    std::ofstream(config_path()) << config.dump(2);
  }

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

// Block zero and the latest-block pointer of the ledger database under `dir`.
std::pair<std::optional<Bytes>, std::optional<Bytes>> ledger_genesis_entries(const fs::path& dir) {
  auto ledger = storage::Store::open(dir.string(), storage::LEDGER_COLUMN_FAMILIES).value();
  auto blocks = ledger->cf(storage::BLOCKS_CF);
  return {*ledger->get(blocks, storage::be8(0)), *ledger->get(blocks, storage::LATEST_BLOCK_KEY)};
}

TEST_F(NodeProcess, DevnetValidatorStartsStopsAndRestartsOnItsData) {
  Exit first = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("VELTA Runtime: "), std::string::npos);
  EXPECT_NE(first.output.find("[GENESIS] Fresh database initialized (1 validators seeded)"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("publicly known development key"), std::string::npos);
  EXPECT_NE(first.output.find("Ultra-High Performance Ledger initialized"), std::string::npos);
  EXPECT_NE(first.output.find("Shutdown complete. All state persisted."), std::string::npos);
  const fs::path ledger_dir = dir_ / "data" / "ledger_db";
  {
    auto [zero, latest] = ledger_genesis_entries(ledger_dir);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero, latest);
  }

  Exit second = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Initialization already completed"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("[GENESIS] Existing chain detected; startup preserved all runtime state"),
            std::string::npos);
  EXPECT_NE(second.output.find("Persisted account validation passed"), std::string::npos);

  // The restart checks block zero of the ledger: a damaged one stops start-up.
  {
    auto ledger = storage::Store::open(ledger_dir.string(), storage::LEDGER_COLUMN_FAMILIES).value();
    ASSERT_TRUE(ledger->put(ledger->cf(storage::BLOCKS_CF), storage::be8(0), std::string_view("not a block"),
                            storage::WriteMode::Sync));
  }
  Exit damaged = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(damaged.status, 1) << damaged.output;
  EXPECT_NE(damaged.output.find("Error: Darid-Arozer genesis block is invalid: "), std::string::npos)
      << damaged.output;
  EXPECT_EQ(damaged.output.find("Node is up"), std::string::npos);
}

TEST_F(NodeProcess, LedgerHeldByAnotherProcessEndsWithCode81) {
  fs::create_directories(dir_ / "data");
  auto holder = storage::Store::open((dir_ / "data" / "ledger_db").string(), storage::LEDGER_COLUMN_FAMILIES).value();
  Exit exit = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(exit.status, 81) << exit.output;
  EXPECT_NE(exit.output.find("context=ledger_db_open_fail_closed code=81"), std::string::npos) << exit.output;
}

TEST_F(NodeProcess, GenesisNodeTakesTheGenesisKeyPair) {
  const fs::path key_file = dir_ / "data" / "keys" / "genesis_keypair.json";
  fs::create_directories(key_file.parent_path());
  fs::copy_file(fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json", key_file);
  const auto genesis_key = node::read_genesis_keypair_file(key_file.string()).value().value();
  const std::string genesis_id = util::base58_encode(genesis_key.public_key);
  edit_config([](nlohmann::json& c) { c["node_id"] = "genesis"; });

  Exit exit = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(exit.status, 0) << exit.output;
  EXPECT_NE(exit.output.find("NODE_ID(pubkey): " + genesis_id.substr(0, 16)), std::string::npos) << exit.output;
}

TEST_F(NodeProcess, ConfiguredRoleReachesEveryReaderOfTheNodeType) {
  // An RPC node runs its databases in the low-resource profile (one background job).
  edit_config([](nlohmann::json& c) {
    c["node_role"] = "rpc";
    c["is_validator"] = false;
  });
  Exit exit = run({"--config", config_path()}, "Node is up");
  ASSERT_EQ(exit.status, 0) << exit.output;
  int options_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
    if (!entry.path().filename().string().starts_with("OPTIONS-")) continue;
    ++options_files;
    EXPECT_NE(read_file(entry.path()).find("max_background_jobs=1\n"), std::string::npos) << entry.path();
  }
  EXPECT_GE(options_files, 2);  // main and ledger databases
}

TEST_F(NodeProcess, CommandLineErrorsAndHelp) {
  Exit help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--config"), std::string::npos);
  Exit unknown = run({"--no-such-option"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("--no-such-option"), std::string::npos);
  // The command line is read only after the unsafe-override gate has passed.
  Exit gated = run({"--no-such-option"}, "", {"NODE_TYPE=validator", "FORCE_LEADER=1"});
  EXPECT_EQ(gated.status, 1) << gated.output;
  EXPECT_NE(gated.output.find("REFUSING TO START"), std::string::npos) << gated.output;
}

TEST_F(NodeProcess, ValidatorWithUnsafeOverrideRefusesToStart) {
  // The role comes from the option alone; the environment does not name a validator.
  Exit refused = run({"--config", config_path(), "--node-type", "validator"}, "",
                     {"FORCE_LEADER=1"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("FORCE_LEADER"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("Node is up"), std::string::npos);
}

}  // namespace
}  // namespace velta::startup
