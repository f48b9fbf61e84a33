// Load tool for a running node: funds sender accounts from the treasury, then signs transfers among
// them and submits each over REST (POST /transactions/submit), spread over loopback source
// addresses so that every address stays within the per-client submission limit. It follows the
// chain (GET /api/chain_info, GET /block/{slot}) to see each transfer confirmed (in a block) and
// finalized (its slot at or below the finalized slot), and reports per second and at the end:
// rates, submit-to-confirmed and submit-to-finalized latency, and the node's resident memory.
// It ends by itself after the given transfer count, or the time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::bench {
namespace {

using LoadClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct LoadOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8899;
  std::string api_key;
  std::string treasury_key = "config/networks/devnet/genesis_keypair.json";
  std::size_t senders = 100;
  std::size_t transfers = 100'000;
  std::size_t addresses = 200;      // 127.0.0.2 onwards
  double per_address_per_minute = 200;  // the submission route's allowance per client address
  std::size_t workers = 32;
  std::uint64_t fee = 5'000;
  std::uint64_t funding = 1'000'000'000'000;  // base units given to each sender
  double max_seconds = 900;
  double drain_seconds = 60;
  std::size_t runs = 1;  // load phases back to back on the same node, after one funding
  long node_pid = 0;  // for the resident-memory figures; 0: not measured
};

[[noreturn]] void load_usage(const char* why) {
  std::fprintf(stderr,
               "rest_load: %s\n"
               "usage: rest_load --api-key=KEY [--host=127.0.0.1] [--port=8899] [--node-pid=PID]\n"
               "                 [--senders=100] [--transfers=100000] [--addresses=200] [--per-minute=200]\n"
               "                 [--workers=32] [--fee=5000] [--funding=1000000000000]\n"
               "                 [--treasury-key=config/networks/devnet/genesis_keypair.json]\n"
               "                 [--max-seconds=900] [--drain-seconds=60] [--runs=1]\n"
               "The API key may also come from VELTA_LOAD_API_KEY.\n",
               why);
  std::exit(2);
}

LoadOptions parse_load_options(int argc, char** argv) {
  LoadOptions o;
  if (const char* key = std::getenv("VELTA_LOAD_API_KEY")) o.api_key = key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) load_usage(("bad argument: " + arg).c_str());
    const std::string name = arg.substr(2, eq - 2);
    const std::string value = arg.substr(eq + 1);
    try {
      if (name == "host") o.host = value;
      else if (name == "port") o.port = static_cast<std::uint16_t>(std::stoul(value));
      else if (name == "api-key") o.api_key = value;
      else if (name == "treasury-key") o.treasury_key = value;
      else if (name == "senders") o.senders = std::stoul(value);
      else if (name == "transfers") o.transfers = std::stoul(value);
      else if (name == "addresses") o.addresses = std::stoul(value);
      else if (name == "per-minute") o.per_address_per_minute = std::stod(value);
      else if (name == "workers") o.workers = std::stoul(value);
      else if (name == "fee") o.fee = std::stoull(value);
      else if (name == "funding") o.funding = std::stoull(value);
      else if (name == "max-seconds") o.max_seconds = std::stod(value);
      else if (name == "drain-seconds") o.drain_seconds = std::stod(value);
      else if (name == "node-pid") o.node_pid = std::stol(value);
      else if (name == "runs") o.runs = std::stoul(value);
      else load_usage(("unknown option: " + name).c_str());
    } catch (const std::exception&) {
      load_usage(("bad value for " + name).c_str());
    }
  }
  if (o.api_key.empty()) load_usage("an API key is needed");
  if (o.senders < 2) load_usage("at least 2 senders");
  if (o.addresses < 1 || o.addresses > 254) load_usage("1 to 254 addresses (127.0.0.2 .. 127.0.0.255)");
  if (o.per_address_per_minute <= 0) load_usage("--per-minute must be positive");
  if (o.runs < 1) load_usage("at least 1 run");
  o.workers = std::clamp<std::size_t>(o.workers, 1, o.addresses);
  return o;
}

// ---- HTTP/1.1 over one kept-alive connection from a chosen loopback source address ----------

struct LoadReply {
  int status = 0;  // 0: no reply (connection failed or closed)
  std::string body;
};

class LoadConnection {
 public:
  LoadConnection(std::string source, std::string host, std::uint16_t port)
      : source_(std::move(source)), host_(std::move(host)), port_(port) {}
  ~LoadConnection() { close(); }
  LoadConnection(const LoadConnection&) = delete;
  LoadConnection& operator=(const LoadConnection&) = delete;

  // One request; reconnects once when the kept-alive connection has gone.
  LoadReply request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
    std::string wire = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers;
    if (!body.empty() || method == "POST") wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    wire += "\r\n" + body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return {};
      if (send_all(wire)) {
        if (auto reply = read_reply()) return *reply;
      }
      close();
    }
    return {};
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    if (::inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill() {
    char chunk[16384];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<LoadReply> read_reply() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    if (head_end < 12) return std::nullopt;
    LoadReply reply;
    reply.status = std::atoi(buffer_.substr(9, 3).c_str());
    std::string head = buffer_.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    buffer_.erase(0, head_end + 4);
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    if (head.find("\r\nconnection: close") != std::string::npos) close();
    return reply;
  }

  std::string source_;
  std::string host_;
  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

std::optional<nlohmann::json> get_json(LoadConnection& c, const std::string& target) {
  LoadReply r = c.request("GET", target, "", "");
  if (r.status != 200) return std::nullopt;
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::uint64_t json_number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_string()) return std::strtoull(it->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// ---- what the run has seen ---------------------------------------------------------------

struct Anchor {
  Hash32 hash{};
  std::uint64_t last_valid_slot = 0;
};

struct Tracked {
  LoadClock::time_point submitted;
  std::optional<LoadClock::time_point> confirmed;
  std::optional<LoadClock::time_point> finalized;
  std::uint64_t slot = 0;
};

// Submitted transfers by signature, followed to their block and to finality.
class TransferLedger {
 public:
  void submitted(const std::string& signature, LoadClock::time_point at) {
    std::lock_guard lock(mutex_);
    tracked_.emplace(signature, Tracked{at, std::nullopt, std::nullopt, 0});
  }
  // A submission the node did not accept: not followed.
  void forget(const std::string& signature) {
    std::lock_guard lock(mutex_);
    tracked_.erase(signature);
  }
  // A block's signatures: ours among them are confirmed now.
  void in_block(std::uint64_t slot, const std::vector<std::string>& signatures, LoadClock::time_point at) {
    std::lock_guard lock(mutex_);
    for (const auto& s : signatures) {
      auto it = tracked_.find(s);
      if (it == tracked_.end() || it->second.confirmed) continue;
      it->second.confirmed = at;
      it->second.slot = slot;
      unfinalized_[slot].push_back(s);
      ++confirmed_;
    }
  }
  void finalized_up_to(std::uint64_t slot, LoadClock::time_point at) {
    std::lock_guard lock(mutex_);
    while (!unfinalized_.empty() && unfinalized_.begin()->first <= slot) {
      for (const auto& s : unfinalized_.begin()->second) {
        tracked_[s].finalized = at;
        ++finalized_;
      }
      unfinalized_.erase(unfinalized_.begin());
    }
  }
  std::size_t confirmed() const {
    std::lock_guard lock(mutex_);
    return confirmed_;
  }
  std::size_t finalized() const {
    std::lock_guard lock(mutex_);
    return finalized_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tracked_.size();
  }
  bool finalized(const std::string& signature) const {
    std::lock_guard lock(mutex_);
    auto it = tracked_.find(signature);
    return it != tracked_.end() && it->second.finalized.has_value();
  }
  // Latencies in seconds (submit to confirmed, submit to finalized) of those that got there.
  std::pair<std::vector<double>, std::vector<double>> latencies() const {
    std::lock_guard lock(mutex_);
    std::vector<double> to_confirmed;
    std::vector<double> to_finalized;
    for (const auto& [sig, t] : tracked_) {
      if (t.confirmed) to_confirmed.push_back(std::chrono::duration<double>(*t.confirmed - t.submitted).count());
      if (t.finalized) to_finalized.push_back(std::chrono::duration<double>(*t.finalized - t.submitted).count());
    }
    return {std::move(to_confirmed), std::move(to_finalized)};
  }
  // Up to `n` signatures submitted but not seen in a block.
  std::vector<std::string> unconfirmed_sample(std::size_t n) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [sig, t] : tracked_) {
      if (out.size() >= n) break;
      if (!t.confirmed) out.push_back(sig);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    tracked_.clear();
    unfinalized_.clear();
    confirmed_ = finalized_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Tracked> tracked_;
  std::map<std::uint64_t, std::vector<std::string>> unfinalized_;
  std::size_t confirmed_ = 0;
  std::size_t finalized_ = 0;
};

// User plus system CPU time a process has used so far, in seconds.
double read_cpu_seconds(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct MemorySample {
  double at_seconds = 0;
  std::uint64_t rss_kib = 0;
};

// VmRSS and VmHWM of a process, in KiB.
std::pair<std::uint64_t, std::uint64_t> read_memory_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::uint64_t rss = 0;
  std::uint64_t hwm = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return {rss, hwm};
}

// Follows the chain: anchor, blocks by slot, finalized slot and the node's memory.
class ChainFollower {
 public:
  ChainFollower(const LoadOptions& o, TransferLedger& ledger)
      : options_(o), ledger_(ledger), connection_("127.0.0.1", o.host, o.port) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Anchor> anchor() const {
    std::lock_guard lock(mutex_);
    return anchor_;
  }
  bool wait_for_anchor(std::chrono::seconds limit) {
    const auto until = LoadClock::now() + limit;
    while (LoadClock::now() < until) {
      if (anchor()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  std::vector<MemorySample> memory() const {
    std::lock_guard lock(mutex_);
    return memory_;
  }
  std::uint64_t peak_kib() const { return peak_kib_; }
  void mark_start(LoadClock::time_point t) {
    std::lock_guard lock(mutex_);
    run_start_ = t;
    memory_.clear();
  }

 private:
  void run() {
    auto next_anchor = LoadClock::now();
    auto next_memory = LoadClock::now();
    while (!stop_) {
      const auto now = LoadClock::now();
      if (now >= next_anchor) {
        if (auto a = get_json(connection_, "/blockchain/recent_blockhash")) refresh_anchor(*a);
        next_anchor = now + 2s;
      }
      if (options_.node_pid > 0 && now >= next_memory) {
        const auto [rss, hwm] = read_memory_kib(options_.node_pid);
        peak_kib_ = std::max<std::uint64_t>(peak_kib_, hwm);
        std::lock_guard lock(mutex_);
        memory_.push_back({std::chrono::duration<double>(now - run_start_).count(), rss});
        next_memory = now + 1s;
      }
      if (auto info = get_json(connection_, "/api/chain_info")) {
        const std::uint64_t tip = json_number(*info, "last_block_slot");
        const std::uint64_t finalized = json_number(*info, "finalized_slot");
        if (next_slot_ == 0) next_slot_ = tip + 1;  // transfers come after the run begins
        for (; next_slot_ <= tip && !stop_; ++next_slot_) {
          LoadReply reply = connection_.request("GET", "/block/" + std::to_string(next_slot_), "", "");
          if (reply.status != 200 && reply.status != 404) break;  // try this slot again on the next pass
          std::vector<std::string> signatures;  // none for a slot without a block (404)
          auto block = nlohmann::json::parse(reply.status == 200 ? reply.body : "null", nullptr, false);
          if (block.is_object()) {
            for (const auto& tx : block.value("transactions", nlohmann::json::array())) {
              if (tx.is_object() && tx.contains("signature") && tx["signature"].is_string()) {
                signatures.push_back(tx["signature"].get<std::string>());
              }
            }
          }
          ledger_.in_block(next_slot_, signatures, LoadClock::now());
        }
        ledger_.finalized_up_to(std::min(finalized, next_slot_ - 1), LoadClock::now());
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  void refresh_anchor(const nlohmann::json& a) {
    if (!a.contains("recent_blockhash") || !a["recent_blockhash"].is_string()) return;
    auto bytes = util::hex_decode(a["recent_blockhash"].get<std::string>());
    if (!bytes || bytes->size() != 32) return;
    Anchor fresh;
    std::copy(bytes->begin(), bytes->end(), fresh.hash.begin());
    fresh.last_valid_slot = json_number(a, "last_valid_slot");
    std::lock_guard lock(mutex_);
    anchor_ = fresh;
  }

  const LoadOptions& options_;
  TransferLedger& ledger_;
  LoadConnection connection_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<Anchor> anchor_;
  std::uint64_t next_slot_ = 0;
  std::atomic<std::uint64_t> peak_kib_{0};
  LoadClock::time_point run_start_ = LoadClock::now();
  std::vector<MemorySample> memory_;
};

// ---- signing and submitting -------------------------------------------------------------

struct Outcome {
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> failed{0};  // connection failures
  std::mutex mutex;
  std::map<int, std::size_t> refused_by_status;
  std::map<std::string, std::size_t> refusal_texts;  // the first few distinct bodies

  void refused(int status, const std::string& body) {
    std::lock_guard lock(mutex);
    ++refused_by_status[status];
    std::string text = body.substr(0, 200);
    if (refusal_texts.size() < 8 || refusal_texts.count(text)) ++refusal_texts[text];
  }
  std::size_t refused_total() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [status, count] : refused_by_status) n += count;
    return n;
  }
};

struct Transfer {
  std::string signature;
  std::string body;
};

Transfer sign_transfer(const crypto::Ed25519KeyPair& from, const std::string& from_b58, const std::string& to_b58,
                       u128 amount, std::uint64_t fee, const Anchor& anchor) {
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = from_b58;
  tx.public_key = from_b58;
  tx.to = to_b58;
  tx.amount = amount;
  tx.fee = fee;
  tx.recent_blockhash = anchor.hash;
  tx.last_valid_slot = anchor.last_valid_slot;
  tx.signature = util::base58_encode(crypto::ed25519_sign(from, transaction::canonical_signing_message(tx, false)));
  return {tx.signature, transaction::transaction_to_value(tx).value().dump()};
}

// Work for the submitters: transfer number i of the phase, signed on demand.
using MakeTransfer = std::function<std::optional<Transfer>(std::size_t)>;

// Submits `count` transfers, each address paced evenly at its allowance, `workers` threads each
// serving a share of the addresses. Returns when all are sent or `deadline` passes.
void submit_paced(const LoadOptions& o, std::size_t count, const MakeTransfer& make, TransferLedger& ledger,
                  Outcome& outcome, std::atomic<std::size_t>& submitted, LoadClock::time_point deadline) {
  const auto interval = std::chrono::duration_cast<LoadClock::duration>(
      std::chrono::duration<double>(60.0 / o.per_address_per_minute));
  std::atomic<std::size_t> next{0};
  const std::string headers = "x-api-key: " + o.api_key + "\r\nContent-Type: application/json\r\n";
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < o.workers; ++w) {
    threads.emplace_back([&, w] {
      struct Slot {
        LoadClock::time_point due;
        std::size_t address;
        bool operator>(const Slot& other) const { return due > other.due; }
      };
      std::vector<std::unique_ptr<LoadConnection>> connections;
      std::priority_queue<Slot, std::vector<Slot>, std::greater<>> due;
      const auto begin = LoadClock::now();
      for (std::size_t a = w; a < o.addresses; a += o.workers) {
        connections.push_back(std::make_unique<LoadConnection>("127.0.0." + std::to_string(2 + a), o.host, o.port));
        // Addresses start spread over one interval, so the load is even from the first second.
        due.push({begin + interval * static_cast<long>(a) / static_cast<long>(o.addresses), connections.size() - 1});
      }
      while (!due.empty()) {
        Slot slot = due.top();
        due.pop();
        std::this_thread::sleep_until(slot.due);
        if (LoadClock::now() >= deadline) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        auto transfer = make(i);
        if (!transfer) return;
        const auto at = LoadClock::now();
        ledger.submitted(transfer->signature, at);
        LoadReply r = connections[slot.address]->request("POST", "/transactions/submit", headers, transfer->body);
        if (r.status == 202 || r.status == 200) {
          ++outcome.accepted;
        } else {
          ledger.forget(transfer->signature);
          if (r.status == 0) {
            ++outcome.failed;
          } else {
            outcome.refused(r.status, r.body);
          }
        }
        ++submitted;
        due.push({std::max(slot.due + interval, LoadClock::now()), slot.address});
      }
    });
  }
  for (auto& t : threads) t.join();
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Per-second lines while a phase runs.
class ProgressPrinter {
 public:
  ProgressPrinter(const char* phase, std::atomic<std::size_t>& submitted, TransferLedger& ledger, long pid)
      : phase_(phase), submitted_(submitted), ledger_(ledger), pid_(pid) {
    thread_ = std::thread([this] { run(); });
  }
  ~ProgressPrinter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    const auto begin = LoadClock::now();
    std::size_t last_sub = 0, last_conf = 0, last_fin = 0;
    std::unique_lock lock(mutex_);
    for (int second = 1; !wake_.wait_until(lock, begin + std::chrono::seconds(second), [this] { return stop_; });
         ++second) {
      const std::size_t sub = submitted_, conf = ledger_.confirmed(), fin = ledger_.finalized();
      std::string memory;
      if (pid_ > 0) memory = " rss_mib=" + std::to_string(read_memory_kib(pid_).first / 1024);
      std::printf("[%s %4ds] submitted/s=%zu confirmed/s=%zu finalized/s=%zu (totals %zu/%zu/%zu)%s\n", phase_,
                  second, sub - last_sub, conf - last_conf, fin - last_fin, sub, conf, fin, memory.c_str());
      std::fflush(stdout);
      last_sub = sub;
      last_conf = conf;
      last_fin = fin;
    }
  }

  const char* phase_;
  std::atomic<std::size_t>& submitted_;
  TransferLedger& ledger_;
  long pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Waits until every submitted transfer is finalized or `limit` passes.
bool wait_finalized(const TransferLedger& ledger, std::size_t expected, LoadClock::time_point limit) {
  while (LoadClock::now() < limit) {
    if (ledger.finalized() >= expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ledger.finalized() >= expected;
}

int run_load(const LoadOptions& o) {
  auto treasury = node::read_genesis_keypair_file(o.treasury_key);
  if (!treasury || !*treasury) {
    std::fprintf(stderr, "rest_load: cannot read the treasury key pair %s\n", o.treasury_key.c_str());
    return 1;
  }
  const crypto::Ed25519KeyPair treasury_key = **treasury;
  const std::string treasury_b58 = util::base58_encode(treasury_key.public_key);

  // Senders from seeds that differ run to run, so a second run on the same chain starts clean.
  std::vector<crypto::Ed25519KeyPair> senders;
  std::vector<std::string> sender_b58;
  crypto::Ed25519KeyPair run_key = crypto::ed25519_generate();
  for (std::size_t i = 0; i < o.senders; ++i) {
    crypto::Ed25519Seed seed;
    for (std::size_t b = 0; b < seed.size(); ++b) {
      seed.data()[b] = static_cast<std::uint8_t>(run_key.public_key[b] ^ (b < 8 ? (i >> (8 * b)) & 0xff : 0));
    }
    senders.push_back(crypto::ed25519_keypair_from_seed(seed));
    sender_b58.push_back(util::base58_encode(senders.back().public_key));
  }

  TransferLedger ledger;
  ChainFollower follower(o, ledger);
  follower.start();
  if (!follower.wait_for_anchor(60s)) {
    std::fprintf(stderr, "rest_load: no recent blockhash from %s:%u within 60 s\n", o.host.c_str(), o.port);
    follower.stop();
    return 1;
  }
  const auto hard_end = LoadClock::now() + std::chrono::duration_cast<LoadClock::duration>(
                                                 std::chrono::duration<double>(o.max_seconds));

  // Funding: one transfer from the treasury to each sender, then wait for all to be final.
  std::printf("rest_load: funding %zu senders with %llu each from %s\n", o.senders,
              static_cast<unsigned long long>(o.funding), treasury_b58.c_str());
  {
    Outcome funding;
    std::atomic<std::size_t> sent{0};
    {
      ProgressPrinter progress("funding", sent, ledger, o.node_pid);
      submit_paced(o, o.senders,
                   [&](std::size_t i) -> std::optional<Transfer> {
                     auto anchor = follower.anchor();
                     return sign_transfer(treasury_key, treasury_b58, sender_b58[i], o.funding, o.fee, *anchor);
                   },
                   ledger, funding, sent, hard_end);
      if (funding.accepted != o.senders) {
        std::fprintf(stderr, "rest_load: funding refused (%zu of %zu accepted)\n", funding.accepted.load(), o.senders);
        for (const auto& [text, n] : funding.refusal_texts) std::fprintf(stderr, "  %zux %s\n", n, text.c_str());
        follower.stop();
        return 1;
      }
      if (!wait_finalized(ledger, o.senders, std::min(hard_end, LoadClock::now() + 120s))) {
        std::fprintf(stderr, "rest_load: funding not finalized within 120 s (%zu of %zu)\n", ledger.finalized(),
                     o.senders);
        follower.stop();
        return 1;
      }
    }
  }

  // The load, once per run: transfers among the senders, amounts unique per transfer (and run)
  // so no two are alike.
  struct RunFigures {
    double cpu_us = 0;
    double p99 = 0;
    double rss_end_mib = 0;
  };
  std::vector<RunFigures> figures;
  bool clean = true;
  for (std::size_t run = 0; run < o.runs; ++run) {
    if (o.runs > 1) std::printf("\nrest_load: run %zu of %zu\n", run + 1, o.runs);
    ledger.clear();
    Outcome outcome;
    std::atomic<std::size_t> submitted{0};
    const auto start = LoadClock::now();
    follower.mark_start(start);
    const auto memory_at_start = o.node_pid > 0 ? read_memory_kib(o.node_pid).first : 0;
    const double cpu_at_start = o.node_pid > 0 ? read_cpu_seconds(o.node_pid) : 0;
    std::printf("rest_load: %zu transfers over %zu addresses at %.0f a minute each (%.0f/s in all), %zu workers\n",
                o.transfers, o.addresses, o.per_address_per_minute,
                o.per_address_per_minute * static_cast<double>(o.addresses) / 60.0, o.workers);
    LoadClock::time_point sent_all;
    bool all_final = false;
    {
      ProgressPrinter progress("load", submitted, ledger, o.node_pid);
      submit_paced(o, o.transfers,
                   [&](std::size_t i) -> std::optional<Transfer> {
                     auto anchor = follower.anchor();
                     const std::size_t from = i % o.senders;
                     const std::size_t to = (from + 1 + (i / o.senders) % (o.senders - 1)) % o.senders;
                     return sign_transfer(senders[from], sender_b58[from], sender_b58[to], 1 + i + run * o.transfers,
                                          o.fee, *anchor);
                   },
                   ledger, outcome, submitted, hard_end);
      sent_all = LoadClock::now();
      const auto drain_end = std::min(hard_end, sent_all + std::chrono::duration_cast<LoadClock::duration>(
                                                               std::chrono::duration<double>(o.drain_seconds)));
      all_final = wait_finalized(ledger, outcome.accepted, drain_end);
    }
    const auto end = LoadClock::now();
    const double node_cpu = o.node_pid > 0 ? read_cpu_seconds(o.node_pid) - cpu_at_start : 0;

    // Summary.
    const double send_secs = std::chrono::duration<double>(sent_all - start).count();
    const double total_secs = std::chrono::duration<double>(end - start).count();
    auto [to_confirmed, to_finalized] = ledger.latencies();
    const double p50c = percentile(to_confirmed, 0.50), p99c = percentile(to_confirmed, 0.99);
    const double p50 = percentile(to_finalized, 0.50), p99 = percentile(to_finalized, 0.99);
    std::printf("\nrest_load summary (%u cores on this machine)\n", std::thread::hardware_concurrency());
    std::printf("  node %s:%u, %zu source addresses from 127.0.0.2, %zu senders, %zu workers\n", o.host.c_str(),
                o.port, o.addresses, o.senders, o.workers);
    std::printf("  submitted %zu in %.1f s: %.0f/s; accepted %zu, refused %zu, connection failures %zu\n",
                submitted.load(), send_secs, send_secs > 0 ? static_cast<double>(submitted) / send_secs : 0.0,
                outcome.accepted.load(), outcome.refused_total(), outcome.failed.load());
    for (const auto& [status, n] : outcome.refused_by_status) std::printf("    refused with %d: %zu\n", status, n);
    for (const auto& [text, n] : outcome.refusal_texts) std::printf("    %zux %s\n", n, text.c_str());
    std::printf("  confirmed %zu: %.0f/s over the run; finalized %zu: %.0f/s over the run (%.1f s)%s\n",
                ledger.confirmed(), static_cast<double>(ledger.confirmed()) / total_secs, ledger.finalized(),
                static_cast<double>(ledger.finalized()) / total_secs, total_secs,
                all_final ? "" : "  -- NOT ALL FINALIZED");
    for (const auto& sig : ledger.unconfirmed_sample(3)) std::printf("    not in a block: %s\n", sig.c_str());
    std::printf("  submit-to-confirmed p50 %.3f s, p99 %.3f s\n", p50c, p99c);
    std::printf("  submit-to-finalized p50 %.3f s, p99 %.3f s (goal p99 < 2 s: of_goal %.2f)\n", p50, p99,
                p99 > 0 ? 2.0 / p99 : 0.0);
    if (o.node_pid > 0) {
      auto samples = follower.memory();
      const auto rss_at = [&](double fraction) -> std::uint64_t {
        if (samples.empty()) return 0;
        const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()));
        return samples[std::min(samples.size() - 1, at)].rss_kib;
      };
      std::printf("  node CPU: %.1f core-seconds, %.0f us per finalized transfer, %.2f cores on average\n", node_cpu,
                  ledger.finalized() > 0 ? 1e6 * node_cpu / static_cast<double>(ledger.finalized()) : 0.0,
                  total_secs > 0 ? node_cpu / total_secs : 0.0);
      std::printf("  node memory: peak RSS %.1f MiB; RSS at start %.1f, 25%% %.1f, 50%% %.1f, 75%% %.1f, end %.1f MiB\n",
                  static_cast<double>(follower.peak_kib()) / 1024, static_cast<double>(memory_at_start) / 1024,
                  static_cast<double>(rss_at(0.25)) / 1024, static_cast<double>(rss_at(0.5)) / 1024,
                  static_cast<double>(rss_at(0.75)) / 1024, static_cast<double>(rss_at(1.0)) / 1024);
      figures.push_back({ledger.finalized() > 0 ? 1e6 * node_cpu / static_cast<double>(ledger.finalized()) : 0.0, p99,
                         static_cast<double>(rss_at(1.0)) / 1024});
    }
    clean = clean && all_final && outcome.refused_total() == 0 && outcome.failed == 0;
  }
  follower.stop();

  // Runs side by side: the last against the first.
  if (figures.size() > 1) {
    std::printf("\nrest_load runs (node CPU per finalized transfer, p99 submit-to-finalized, RSS at the end)\n");
    for (std::size_t r = 0; r < figures.size(); ++r) {
      std::printf("  run %zu: %.0f us, p99 %.3f s, RSS %.1f MiB\n", r + 1, figures[r].cpu_us, figures[r].p99,
                  figures[r].rss_end_mib);
    }
    const RunFigures& first = figures.front();
    const RunFigures& last = figures.back();
    std::printf("  last against first: CPU per transfer x%.2f, p99 x%.2f, RSS %+.1f MiB\n",
                first.cpu_us > 0 ? last.cpu_us / first.cpu_us : 0.0, first.p99 > 0 ? last.p99 / first.p99 : 0.0,
                last.rss_end_mib - first.rss_end_mib);
  }
  return clean ? 0 : 3;
}

}  // namespace
}  // namespace velta::bench

int main(int argc, char** argv) { return velta::bench::run_load(velta::bench::parse_load_options(argc, argv)); }
