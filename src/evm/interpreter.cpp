#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "crypto/hash.hpp"
#include "evm/evm.hpp"
#include "evm/precompiles.hpp"
#include "evm/state.hpp"

namespace velta::evm {

const Hash32 kEmptyCodeHash = {0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d,
                               0xb2, 0xdc, 0xc7, 0x03, 0xc0, 0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82,
                               0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70};

Address address_from_word(const Word& w) noexcept {
  std::uint8_t be[32];
  w.to_be(be);
  Address a;
  std::memcpy(a.data(), be + 12, 20);
  return a;
}

Word word_from_address(const Address& a) noexcept { return Word::from_be(a.data(), 20); }

Address create_address(const Address& sender, std::uint64_t nonce) noexcept {
  // keccak(rlp([sender, nonce]))[12:]
  std::uint8_t buf[32];
  std::size_t n = 0;
  std::uint8_t nonce_be[8];
  std::size_t nonce_len = 0;
  for (int i = 7; i >= 0; --i) {
    std::uint8_t b = static_cast<std::uint8_t>(nonce >> (8 * i));
    if (nonce_len == 0 && b == 0) continue;
    nonce_be[nonce_len++] = b;
  }
  std::size_t nonce_enc = (nonce_len == 1 && nonce_be[0] < 0x80) ? 1 : 1 + nonce_len;
  buf[n++] = static_cast<std::uint8_t>(0xc0 + 21 + nonce_enc);
  buf[n++] = 0x94;
  std::memcpy(buf + n, sender.data(), 20);
  n += 20;
  if (nonce_len == 1 && nonce_be[0] < 0x80) {
    buf[n++] = nonce_be[0];
  } else {
    buf[n++] = static_cast<std::uint8_t>(0x80 + nonce_len);
    std::memcpy(buf + n, nonce_be, nonce_len);
    n += nonce_len;
  }
  Hash32 h = crypto::keccak256(ByteView(buf, n));
  Address a;
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

Address create2_address(const Address& sender, const Hash32& salt, const Hash32& init_code_hash) noexcept {
  std::uint8_t buf[85];
  buf[0] = 0xff;
  std::memcpy(buf + 1, sender.data(), 20);
  std::memcpy(buf + 21, salt.data(), 32);
  std::memcpy(buf + 53, init_code_hash.data(), 32);
  Hash32 h = crypto::keccak256(ByteView(buf, sizeof buf));
  Address a;
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

std::optional<std::uint64_t> intrinsic_gas(const Transaction& tx) noexcept {
  unsigned __int128 g = tx.to ? 21000 : 53000;
  for (std::uint8_t b : tx.data) g += b == 0 ? 4 : 16;
  if (!tx.to) g += 2 * ((static_cast<unsigned __int128>(tx.data.size()) + 31) / 32);
  for (const auto& e : tx.access_list) g += 2400 + 1900 * static_cast<unsigned __int128>(e.slots.size());
  if (g > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(g);
}

namespace {

constexpr std::uint64_t kMaxMemory = std::uint64_t{1} << 32;
constexpr int kStackLimit = 1024;

enum class CallKind : std::uint8_t { Call, CallCode, DelegateCall, StaticCall, Create, Create2 };

struct Message {
  CallKind kind = CallKind::Call;
  int depth = 0;
  std::int64_t gas = 0;
  Address recipient{};  // storage context (new address for creations)
  Address sender{};
  Address code_address{};
  Word value;
  Bytes input;  // call data, or init code for creations
  bool is_static = false;
  Hash32 salt{};
};

struct Outcome {
  Status status = Status::Success;
  std::int64_t gas_left = 0;
  Bytes output;
  std::string error;
  Address created{};
};

struct OpInfo {
  std::uint16_t gas = 0;
  std::uint8_t pops = 0;
  std::uint8_t pushes = 0;
  bool valid = false;
};

constexpr std::array<OpInfo, 256> make_op_table() {
  std::array<OpInfo, 256> t{};
  auto set = [&](int op, int gas, int pops, int pushes) {
    t[op] = OpInfo{static_cast<std::uint16_t>(gas), static_cast<std::uint8_t>(pops), static_cast<std::uint8_t>(pushes),
                   true};
  };
  set(0x00, 0, 0, 0);
  set(0x01, 3, 2, 1);
  set(0x02, 5, 2, 1);
  set(0x03, 3, 2, 1);
  for (int op = 0x04; op <= 0x07; ++op) set(op, 5, 2, 1);
  set(0x08, 8, 3, 1);
  set(0x09, 8, 3, 1);
  set(0x0a, 10, 2, 1);
  set(0x0b, 5, 2, 1);
  for (int op = 0x10; op <= 0x1d; ++op) set(op, 3, 2, 1);
  set(0x15, 3, 1, 1);
  set(0x19, 3, 1, 1);
  set(0x20, 30, 2, 1);
  set(0x30, 2, 0, 1);
  set(0x31, 100, 1, 1);
  for (int op : {0x32, 0x33, 0x34, 0x36, 0x38, 0x3a, 0x3d}) set(op, 2, 0, 1);
  set(0x35, 3, 1, 1);
  set(0x37, 3, 3, 0);
  set(0x39, 3, 3, 0);
  set(0x3b, 100, 1, 1);
  set(0x3c, 100, 4, 0);
  set(0x3e, 3, 3, 0);
  set(0x3f, 100, 1, 1);
  set(0x40, 20, 1, 1);
  for (int op : {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x48, 0x4a}) set(op, 2, 0, 1);
  set(0x47, 5, 0, 1);
  set(0x49, 3, 1, 1);
  set(0x50, 2, 1, 0);
  set(0x51, 3, 1, 1);
  set(0x52, 3, 2, 0);
  set(0x53, 3, 2, 0);
  set(0x54, 0, 1, 1);
  set(0x55, 0, 2, 0);
  set(0x56, 8, 1, 0);
  set(0x57, 10, 2, 0);
  for (int op : {0x58, 0x59, 0x5a}) set(op, 2, 0, 1);
  set(0x5b, 1, 0, 0);
  set(0x5c, 100, 1, 1);
  set(0x5d, 100, 2, 0);
  set(0x5e, 3, 3, 0);
  set(0x5f, 2, 0, 1);
  for (int op = 0x60; op <= 0x7f; ++op) set(op, 3, 0, 1);
  for (int i = 0; i < 16; ++i) set(0x80 + i, 3, i + 1, i + 2);
  for (int i = 0; i < 16; ++i) set(0x90 + i, 3, i + 2, i + 2);
  for (int i = 0; i <= 4; ++i) set(0xa0 + i, 375 + 375 * i, 2 + i, 0);
  set(0xf0, 32000, 3, 1);
  set(0xf1, 100, 7, 1);
  set(0xf2, 100, 7, 1);
  set(0xf3, 0, 2, 0);
  set(0xf4, 100, 6, 1);
  set(0xf5, 32000, 4, 1);
  set(0xfa, 100, 6, 1);
  set(0xfd, 0, 2, 0);
  set(0xff, 5000, 1, 0);
  return t;
}

constexpr std::array<OpInfo, 256> kOps = make_op_table();

struct CodeInfo {
  std::shared_ptr<const Bytes> code;
  std::vector<std::uint8_t> jumpdest;  // 1 where a JUMPDEST is not push data
};

std::shared_ptr<const CodeInfo> analyse(std::shared_ptr<const Bytes> code) {
  auto info = std::make_shared<CodeInfo>();
  const Bytes& c = *code;
  info->jumpdest.assign(c.size(), 0);
  for (std::size_t i = 0; i < c.size(); ++i) {
    std::uint8_t op = c[i];
    if (op == 0x5b) {
      info->jumpdest[i] = 1;
    } else if (op >= 0x60 && op <= 0x7f) {
      i += op - 0x5f;
    }
  }
  info->code = std::move(code);
  return info;
}

std::uint64_t memory_cost(std::uint64_t words) { return 3 * words + words * words / 512; }

std::uint64_t word_count(std::uint64_t bytes) { return (bytes + 31) / 32; }

struct Frame {
  Message msg;
  std::shared_ptr<const CodeInfo> code;
  std::size_t pc = 0;
  std::int64_t gas = 0;
  std::unique_ptr<Word[]> stack{new Word[kStackLimit]};
  int sp = 0;
  Bytes memory;
  Bytes return_data;
  std::size_t snapshot = 0;
  // Where a pending call's output goes.
  std::uint64_t ret_offset = 0;
  std::uint64_t ret_size = 0;
};

enum class Stop { Halted, Call };

class Vm {
 public:
  Vm(State& state, const BlockEnv& env, const Transaction& tx) : state_(state), env_(env), tx_(tx) {}

  Outcome execute(Message top);

 private:
  // Starts a message: a frame to run, or an outcome when nothing is left to run.
  std::variant<std::unique_ptr<Frame>, Outcome> enter(Message&& m);
  Outcome leave(Frame& f, Outcome r);
  void resume(Frame& parent, CallKind kind, Outcome& r);
  // Runs until the frame halts (`out` filled) or asks for a nested message (`next`).
  Stop run(Frame& f, Outcome& out, Message& next);
  std::shared_ptr<const CodeInfo> code_info(const Address& a);

  State& state_;
  const BlockEnv& env_;
  const Transaction& tx_;
  struct HashKey {
    std::size_t operator()(const Hash32& h) const noexcept {
      std::size_t x;
      std::memcpy(&x, h.data(), sizeof x);
      return x;
    }
  };
  std::unordered_map<Hash32, std::shared_ptr<const CodeInfo>, HashKey> analysis_cache_;
};

std::shared_ptr<const CodeInfo> Vm::code_info(const Address& a) {
  Hash32 h = state_.code_hash(a);
  auto it = analysis_cache_.find(h);
  if (it != analysis_cache_.end()) return it->second;
  auto info = analyse(state_.code(a));
  analysis_cache_.emplace(h, info);
  return info;
}

Outcome fail(std::string error) {
  Outcome o;
  o.status = Status::Failure;
  o.gas_left = 0;
  o.error = std::move(error);
  return o;
}

std::variant<std::unique_ptr<Frame>, Outcome> Vm::enter(Message&& m) {
  Outcome early;
  early.status = Status::Failure;
  early.gas_left = m.gas;
  if (m.depth > kMaxCallDepth) {
    early.error = "max call depth exceeded";
    return early;
  }
  if (m.kind == CallKind::Create || m.kind == CallKind::Create2) {
    if (lt(state_.balance(m.sender), m.value)) {
      early.error = "insufficient balance for transfer";
      return early;
    }
    std::uint64_t n = state_.nonce(m.sender);
    if (n == std::numeric_limits<std::uint64_t>::max()) {
      early.error = "nonce overflow";
      return early;
    }
    Address addr = m.kind == CallKind::Create
                       ? create_address(m.sender, n)
                       : create2_address(m.sender, m.salt, crypto::keccak256(m.input));
    state_.set_nonce(m.sender, n + 1);
    state_.warm_address(addr);
    if (state_.nonce(addr) != 0 || state_.code_hash(addr) != kEmptyCodeHash || state_.has_storage(addr)) {
      return fail("contract address collision");
    }
    auto f = std::make_unique<Frame>();
    f->snapshot = state_.snapshot();
    state_.create_contract(addr);
    state_.set_nonce(addr, 1);
    state_.sub_balance(m.sender, m.value);
    state_.add_balance(addr, m.value);
    m.recipient = addr;
    m.code_address = addr;
    f->code = analyse(std::make_shared<const Bytes>(std::move(m.input)));
    m.input.clear();
    f->gas = m.gas;
    f->msg = std::move(m);
    return f;
  }
  if ((m.kind == CallKind::Call || m.kind == CallKind::CallCode) && !m.value.is_zero() &&
      lt(state_.balance(m.sender), m.value)) {
    early.error = "insufficient balance for transfer";
    return early;
  }
  std::size_t snap = state_.snapshot();
  if (m.kind == CallKind::Call) {
    if (!state_.exists(m.recipient) && !is_precompile(m.code_address) && m.value.is_zero()) {
      Outcome o;
      o.gas_left = m.gas;
      return o;
    }
    state_.sub_balance(m.sender, m.value);
    state_.add_balance(m.recipient, m.value);
  } else if (m.kind == CallKind::StaticCall) {
    state_.touch(m.recipient);
  }
  if (is_precompile(m.code_address)) {
    auto r = run_precompile(m.code_address, m.input, static_cast<std::uint64_t>(m.gas));
    Outcome o;
    if (!r.success) {
      state_.revert(snap);
      return fail("precompile failed");
    }
    o.gas_left = m.gas - static_cast<std::int64_t>(r.gas_used);
    o.output = std::move(r.output);
    return o;
  }
  auto info = code_info(m.code_address);
  if (info->code->empty()) {
    Outcome o;
    o.gas_left = m.gas;
    return o;
  }
  auto f = std::make_unique<Frame>();
  f->snapshot = snap;
  f->code = std::move(info);
  f->gas = m.gas;
  f->msg = std::move(m);
  return f;
}

Outcome Vm::leave(Frame& f, Outcome r) {
  bool creating = f.msg.kind == CallKind::Create || f.msg.kind == CallKind::Create2;
  if (creating && r.status == Status::Success) {
    if (r.output.size() > kMaxCodeSize) {
      r = fail("max code size exceeded");
    } else if (!r.output.empty() && r.output[0] == 0xef) {
      r = fail("invalid code: must not begin with 0xef");
    } else {
      std::int64_t cost = 200 * static_cast<std::int64_t>(r.output.size());
      if (r.gas_left < cost) {
        r = fail("contract creation code storage out of gas");
      } else {
        r.gas_left -= cost;
        state_.set_code(f.msg.recipient, std::move(r.output));
        r.output.clear();
        r.created = f.msg.recipient;
      }
    }
  }
  if (r.status != Status::Success) {
    state_.revert(f.snapshot);
    if (r.status == Status::Failure) r.gas_left = 0;
  }
  return r;
}

void Vm::resume(Frame& p, CallKind kind, Outcome& r) {
  p.gas += r.gas_left;
  if (kind == CallKind::Create || kind == CallKind::Create2) {
    p.stack[p.sp++] = r.status == Status::Success ? word_from_address(r.created) : Word{};
    p.return_data = r.status == Status::Revert ? std::move(r.output) : Bytes{};
    return;
  }
  p.stack[p.sp++] = Word(r.status == Status::Success ? 1 : 0);
  if (r.status == Status::Failure) {
    p.return_data.clear();
    return;
  }
  std::size_t n = std::min<std::uint64_t>(p.ret_size, r.output.size());
  if (n) std::memcpy(p.memory.data() + p.ret_offset, r.output.data(), n);
  p.return_data = std::move(r.output);
}

Outcome Vm::execute(Message top) {
  std::vector<std::unique_ptr<Frame>> frames;
  auto first = enter(std::move(top));
  if (auto* o = std::get_if<Outcome>(&first)) return std::move(*o);
  frames.push_back(std::move(std::get<std::unique_ptr<Frame>>(first)));
  Outcome out;
  Message next;
  while (true) {
    Frame& f = *frames.back();
    if (run(f, out, next) == Stop::Call) {
      CallKind kind = next.kind;
      auto started = enter(std::move(next));
      if (auto* o = std::get_if<Outcome>(&started)) {
        resume(f, kind, *o);
      } else {
        frames.push_back(std::move(std::get<std::unique_ptr<Frame>>(started)));
      }
      continue;
    }
    Outcome done = leave(f, std::move(out));
    CallKind kind = f.msg.kind;
    frames.pop_back();
    if (frames.empty()) return done;
    resume(*frames.back(), kind, done);
  }
}

// Charges memory growth to cover [offset, offset + size); false when out of gas.
bool grow_memory(Frame& f, const Word& offset, const Word& size, std::uint64_t& off, std::uint64_t& len) {
  if (size.is_zero()) {
    off = 0;
    len = 0;
    return true;
  }
  if (!offset.fits_u64() || !size.fits_u64()) return false;
  off = offset.w[0];
  len = size.w[0];
  if (off > kMaxMemory || len > kMaxMemory || off + len > kMaxMemory) return false;
  std::uint64_t end = off + len;
  if (end > f.memory.size()) {
    std::uint64_t new_words = word_count(end);
    std::uint64_t cost = memory_cost(new_words) - memory_cost(f.memory.size() / 32);
    if (static_cast<std::uint64_t>(f.gas) < cost) return false;
    f.gas -= static_cast<std::int64_t>(cost);
    f.memory.resize(new_words * 32);
  }
  return true;
}

// Copies `len` bytes of `src` from `src_off` (zero past its end) to memory at `dst`.
void copy_padded(Frame& f, std::uint64_t dst, const Bytes& src, const Word& src_off, std::uint64_t len) {
  if (len == 0) return;
  std::uint64_t start = src_off.fits_u64() ? src_off.w[0] : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t avail = start < src.size() ? src.size() - start : 0;
  std::uint64_t n = std::min(avail, len);
  if (n) std::memcpy(f.memory.data() + dst, src.data() + start, n);
  if (n < len) std::memset(f.memory.data() + dst + n, 0, len - n);
}

Stop Vm::run(Frame& f, Outcome& out, Message& next) {
  const Bytes& code = *f.code->code;
  const std::uint8_t* c = code.data();
  const std::size_t size = code.size();
  Word* st = f.stack.get();
  std::int64_t gas = f.gas;
  std::size_t pc = f.pc;
  int sp = f.sp;

#define VELTA_EVM_HALT(status_, err_)  \
  do {                                 \
    out = Outcome{};                   \
    out.status = (status_);            \
    out.error = (err_);                \
    out.gas_left = 0;                  \
    f.gas = 0;                         \
    return Stop::Halted;               \
  } while (0)
#define VELTA_EVM_OOG() VELTA_EVM_HALT(Status::Failure, "out of gas")
#define VELTA_EVM_SYNC() \
  do {                   \
    f.gas = gas;         \
    f.pc = pc;           \
    f.sp = sp;           \
  } while (0)
#define VELTA_EVM_CHARGE(n_)                        \
  do {                                              \
    std::uint64_t cost_ = (n_);                     \
    if (static_cast<std::uint64_t>(gas) < cost_) VELTA_EVM_OOG(); \
    gas -= static_cast<std::int64_t>(cost_);        \
  } while (0)
#define VELTA_EVM_MEM(off_, size_, o_, l_)               \
  do {                                                   \
    f.gas = gas;                                         \
    if (!grow_memory(f, (off_), (size_), (o_), (l_))) VELTA_EVM_OOG(); \
    gas = f.gas;                                         \
  } while (0)

  while (true) {
    std::uint8_t op = pc < size ? c[pc] : 0x00;
    const OpInfo& info = kOps[op];
    if (!info.valid) VELTA_EVM_HALT(Status::Failure, "invalid opcode");
    if (sp < info.pops) VELTA_EVM_HALT(Status::Failure, "stack underflow");
    if (sp - info.pops + info.pushes > kStackLimit) VELTA_EVM_HALT(Status::Failure, "stack overflow");
    if (gas < info.gas) VELTA_EVM_OOG();
    gas -= info.gas;
    Word* top = st + sp - 1;  // top of stack
    switch (op) {
      case 0x00:
        out = Outcome{};
        out.gas_left = gas;
        f.gas = gas;
        return Stop::Halted;
      case 0x01: top[-1] = add(top[0], top[-1]); --sp; break;
      case 0x02: top[-1] = mul(top[0], top[-1]); --sp; break;
      case 0x03: top[-1] = sub(top[0], top[-1]); --sp; break;
      case 0x04: top[-1] = div(top[0], top[-1]); --sp; break;
      case 0x05: top[-1] = sdiv(top[0], top[-1]); --sp; break;
      case 0x06: top[-1] = mod(top[0], top[-1]); --sp; break;
      case 0x07: top[-1] = smod(top[0], top[-1]); --sp; break;
      case 0x08: top[-2] = addmod(top[0], top[-1], top[-2]); sp -= 2; break;
      case 0x09: top[-2] = mulmod(top[0], top[-1], top[-2]); sp -= 2; break;
      case 0x0a:
        VELTA_EVM_CHARGE(50 * static_cast<std::uint64_t>(top[-1].byte_length()));
        top[-1] = exp(top[0], top[-1]);
        --sp;
        break;
      case 0x0b: top[-1] = signextend(top[0], top[-1]); --sp; break;
      case 0x10: top[-1] = Word(lt(top[0], top[-1]) ? 1 : 0); --sp; break;
      case 0x11: top[-1] = Word(lt(top[-1], top[0]) ? 1 : 0); --sp; break;
      case 0x12: top[-1] = Word(slt(top[0], top[-1]) ? 1 : 0); --sp; break;
      case 0x13: top[-1] = Word(slt(top[-1], top[0]) ? 1 : 0); --sp; break;
      case 0x14: top[-1] = Word(top[0] == top[-1] ? 1 : 0); --sp; break;
      case 0x15: top[0] = Word(top[0].is_zero() ? 1 : 0); break;
      case 0x16: top[-1] = bit_and(top[0], top[-1]); --sp; break;
      case 0x17: top[-1] = bit_or(top[0], top[-1]); --sp; break;
      case 0x18: top[-1] = bit_xor(top[0], top[-1]); --sp; break;
      case 0x19: top[0] = bit_not(top[0]); break;
      case 0x1a: top[-1] = byte_at(top[0], top[-1]); --sp; break;
      case 0x1b: top[-1] = shl(top[0], top[-1]); --sp; break;
      case 0x1c: top[-1] = shr(top[0], top[-1]); --sp; break;
      case 0x1d: top[-1] = sar(top[0], top[-1]); --sp; break;
      case 0x20: {
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[0], top[-1], o, l);
        VELTA_EVM_CHARGE(6 * word_count(l));
        Hash32 h = crypto::keccak256(ByteView(f.memory.data() + o, l));
        top[-1] = Word::from_be32(h);
        --sp;
        break;
      }
      case 0x30: st[sp++] = word_from_address(f.msg.recipient); break;
      case 0x31: {
        Address a = address_from_word(top[0]);
        if (!state_.warm_address(a)) VELTA_EVM_CHARGE(2500);
        top[0] = state_.balance(a);
        break;
      }
      case 0x32: st[sp++] = word_from_address(tx_.sender); break;
      case 0x33: st[sp++] = word_from_address(f.msg.sender); break;
      case 0x34: st[sp++] = f.msg.value; break;
      case 0x35: {
        std::uint8_t buf[32] = {};
        if (top[0].fits_u64() && top[0].w[0] < f.msg.input.size()) {
          std::size_t start = top[0].w[0];
          std::size_t n = std::min<std::size_t>(32, f.msg.input.size() - start);
          std::memcpy(buf, f.msg.input.data() + start, n);
        }
        top[0] = Word::from_be(buf, 32);
        break;
      }
      case 0x36: st[sp++] = Word(f.msg.input.size()); break;
      case 0x37:
      case 0x39:
      case 0x3e: {
        std::uint64_t o, l;
        if (op == 0x3e) {
          // Reading past the return data halts.
          const Word& src = top[-1];
          const Word& len = top[-2];
          if (!src.fits_u64() || !len.fits_u64() || src.w[0] + len.w[0] < src.w[0] ||
              src.w[0] + len.w[0] > f.return_data.size()) {
            VELTA_EVM_HALT(Status::Failure, "return data out of bounds");
          }
        }
        VELTA_EVM_MEM(top[0], top[-2], o, l);
        VELTA_EVM_CHARGE(3 * word_count(l));
        const Bytes& src = op == 0x37 ? f.msg.input : op == 0x39 ? code : f.return_data;
        copy_padded(f, o, src, top[-1], l);
        sp -= 3;
        break;
      }
      case 0x38: st[sp++] = Word(size); break;
      case 0x3a: st[sp++] = tx_.gas_price; break;
      case 0x3b: {
        Address a = address_from_word(top[0]);
        if (!state_.warm_address(a)) VELTA_EVM_CHARGE(2500);
        top[0] = Word(state_.code(a)->size());
        break;
      }
      case 0x3c: {
        Address a = address_from_word(top[0]);
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[-1], top[-3], o, l);
        VELTA_EVM_CHARGE(3 * word_count(l));
        if (!state_.warm_address(a)) VELTA_EVM_CHARGE(2500);
        auto ext = state_.code(a);
        copy_padded(f, o, *ext, top[-2], l);
        sp -= 4;
        break;
      }
      case 0x3d: st[sp++] = Word(f.return_data.size()); break;
      case 0x3f: {
        Address a = address_from_word(top[0]);
        if (!state_.warm_address(a)) VELTA_EVM_CHARGE(2500);
        top[0] = state_.is_empty(a) ? Word{} : Word::from_be32(state_.code_hash(a));
        break;
      }
      case 0x40: {
        Word r;
        if (top[0].fits_u64() && top[0].w[0] < env_.number && env_.number - top[0].w[0] <= 256 && env_.block_hash) {
          r = Word::from_be32(env_.block_hash(top[0].w[0]));
        }
        top[0] = r;
        break;
      }
      case 0x41: st[sp++] = word_from_address(env_.coinbase); break;
      case 0x42: st[sp++] = Word(env_.timestamp); break;
      case 0x43: st[sp++] = Word(env_.number); break;
      case 0x44: st[sp++] = env_.prevrandao; break;
      case 0x45: st[sp++] = Word(env_.gas_limit); break;
      case 0x46: st[sp++] = Word(env_.chain_id); break;
      case 0x47: st[sp++] = state_.balance(f.msg.recipient); break;
      case 0x48: st[sp++] = env_.base_fee; break;
      case 0x49: top[0] = Word{}; break;
      case 0x4a: st[sp++] = env_.blob_base_fee; break;
      case 0x50: --sp; break;
      case 0x51: {
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[0], Word(32), o, l);
        top[0] = Word::from_be(f.memory.data() + o, 32);
        break;
      }
      case 0x52: {
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[0], Word(32), o, l);
        top[-1].to_be(f.memory.data() + o);
        sp -= 2;
        break;
      }
      case 0x53: {
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[0], Word(1), o, l);
        f.memory[o] = static_cast<std::uint8_t>(top[-1].w[0]);
        sp -= 2;
        break;
      }
      case 0x54: {
        const Address& a = f.msg.recipient;
        VELTA_EVM_CHARGE(state_.warm_slot(a, top[0]) ? 100 : 2100);
        top[0] = state_.sload(a, top[0]);
        break;
      }
      case 0x55: {
        if (f.msg.is_static) VELTA_EVM_HALT(Status::Failure, "write protection");
        if (gas <= 2300) VELTA_EVM_OOG();
        const Address& a = f.msg.recipient;
        const Word key = top[0];
        const Word value = top[-1];
        std::uint64_t cost = state_.warm_slot(a, key) ? 0 : 2100;
        Word current = state_.sload(a, key);
        Word original = state_.original_storage(a, key);
        std::int64_t refund = 0;
        if (current == value) {
          cost += 100;
        } else if (original == current) {
          if (original.is_zero()) {
            cost += 20000;
          } else {
            cost += 2900;
            if (value.is_zero()) refund += 4800;
          }
        } else {
          cost += 100;
          if (!original.is_zero()) {
            if (current.is_zero()) {
              refund -= 4800;
            } else if (value.is_zero()) {
              refund += 4800;
            }
          }
          if (original == value) refund += original.is_zero() ? 19900 : 2800;
        }
        VELTA_EVM_CHARGE(cost);
        if (refund != 0) state_.add_refund(refund);
        if (current != value) state_.sstore(a, key, value);
        sp -= 2;
        break;
      }
      case 0x56:
      case 0x57: {
        bool jump = op == 0x56 || !top[-1].is_zero();
        if (jump) {
          const Word& dest = top[0];
          if (!dest.fits_u64() || dest.w[0] >= size || !f.code->jumpdest[dest.w[0]]) {
            VELTA_EVM_HALT(Status::Failure, "invalid jump destination");
          }
          pc = static_cast<std::size_t>(dest.w[0]);
          sp -= op == 0x56 ? 1 : 2;
          continue;
        }
        sp -= 2;
        break;
      }
      case 0x58: st[sp++] = Word(pc); break;
      case 0x59: st[sp++] = Word(f.memory.size()); break;
      case 0x5a: st[sp++] = Word(static_cast<std::uint64_t>(gas)); break;
      case 0x5b: break;
      case 0x5c: top[0] = state_.tload(f.msg.recipient, top[0]); break;
      case 0x5d:
        if (f.msg.is_static) VELTA_EVM_HALT(Status::Failure, "write protection");
        state_.tstore(f.msg.recipient, top[0], top[-1]);
        sp -= 2;
        break;
      case 0x5e: {
        const Word& dst = top[0];
        const Word& src = top[-1];
        const Word& len = top[-2];
        std::uint64_t o, l, so, sl;
        if (!len.is_zero()) {
          // Growth covers the further of the two ranges.
          VELTA_EVM_MEM(lt(src, dst) ? dst : src, len, o, l);
          VELTA_EVM_MEM(src, len, so, sl);
          (void)sl;
          VELTA_EVM_MEM(dst, len, o, l);
          VELTA_EVM_CHARGE(3 * word_count(l));
          std::memmove(f.memory.data() + o, f.memory.data() + so, l);
        }
        sp -= 3;
        break;
      }
      case 0x5f: st[sp++] = Word{}; break;
      case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67:
      case 0x68: case 0x69: case 0x6a: case 0x6b: case 0x6c: case 0x6d: case 0x6e: case 0x6f:
      case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
      case 0x78: case 0x79: case 0x7a: case 0x7b: case 0x7c: case 0x7d: case 0x7e: case 0x7f: {
        const std::size_t n = op - 0x5f;
        const std::size_t avail = pc + 1 < size ? std::min(n, size - pc - 1) : 0;
        // Immediate bytes past the end of the code read as zero.
        Word v;
        const std::uint8_t* p = c + pc + 1;
        for (std::size_t i = 0; i < avail; ++i) {
          const std::size_t from_right = n - 1 - i;
          v.w[from_right / 8] |= static_cast<std::uint64_t>(p[i]) << (8 * (from_right % 8));
        }
        st[sp++] = v;
        pc += n + 1;
        continue;
      }
      case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
      case 0x88: case 0x89: case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8e: case 0x8f:
        st[sp] = top[-(op - 0x80)];
        ++sp;
        break;
      case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
      case 0x98: case 0x99: case 0x9a: case 0x9b: case 0x9c: case 0x9d: case 0x9e: case 0x9f:
        std::swap(top[0], top[-(op - 0x8f)]);
        break;
      case 0xa0: case 0xa1: case 0xa2: case 0xa3: case 0xa4: {
        if (f.msg.is_static) VELTA_EVM_HALT(Status::Failure, "write protection");
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[0], top[-1], o, l);
        VELTA_EVM_CHARGE(8 * l);
        Log log;
        log.address = f.msg.recipient;
        int n = op - 0xa0;
        for (int i = 0; i < n; ++i) log.topics.push_back(top[-2 - i].to_be32());
        log.data.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(o),
                        f.memory.begin() + static_cast<std::ptrdiff_t>(o + l));
        state_.add_log(std::move(log));
        sp -= 2 + n;
        break;
      }
      case 0xf0:
      case 0xf5: {
        if (f.msg.is_static) VELTA_EVM_HALT(Status::Failure, "write protection");
        const Word value = top[0];
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[-1], top[-2], o, l);
        if (l > kMaxInitCodeSize) VELTA_EVM_HALT(Status::Failure, "max initcode size exceeded");
        VELTA_EVM_CHARGE((op == 0xf5 ? 8 : 2) * word_count(l));
        next = Message{};
        next.kind = op == 0xf0 ? CallKind::Create : CallKind::Create2;
        if (op == 0xf5) next.salt = top[-3].to_be32();
        next.input.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(o),
                          f.memory.begin() + static_cast<std::ptrdiff_t>(o + l));
        next.value = value;
        next.sender = f.msg.recipient;
        next.depth = f.msg.depth + 1;
        std::int64_t child = gas - gas / 64;
        gas -= child;
        next.gas = child;
        sp -= op == 0xf0 ? 3 : 4;
        f.return_data.clear();
        ++pc;
        VELTA_EVM_SYNC();
        return Stop::Call;
      }
      case 0xf1:
      case 0xf2:
      case 0xf4:
      case 0xfa: {
        bool has_value = op == 0xf1 || op == 0xf2;
        const Word req_gas = top[0];
        const Address target = address_from_word(top[-1]);
        Word value;
        int i = 2;
        if (has_value) value = top[-(i++)];
        const Word& in_off = top[-(i++)];
        const Word& in_len = top[-(i++)];
        const Word& out_off = top[-(i++)];
        const Word& out_len = top[-(i++)];
        if (op == 0xf1 && f.msg.is_static && !value.is_zero()) VELTA_EVM_HALT(Status::Failure, "write protection");
        std::uint64_t io, il, oo, ol;
        VELTA_EVM_MEM(in_off, in_len, io, il);
        VELTA_EVM_MEM(out_off, out_len, oo, ol);
        std::uint64_t cost = state_.warm_address(target) ? 0 : 2500;
        if (has_value && !value.is_zero()) {
          cost += 9000;
          if (op == 0xf1 && state_.is_empty(target)) cost += 25000;
        }
        VELTA_EVM_CHARGE(cost);
        std::int64_t cap = gas - gas / 64;
        std::int64_t child = req_gas.fits_u64() && req_gas.w[0] < static_cast<std::uint64_t>(cap)
                                 ? static_cast<std::int64_t>(req_gas.w[0])
                                 : cap;
        gas -= child;
        if (has_value && !value.is_zero()) child += 2300;
        next = Message{};
        next.depth = f.msg.depth + 1;
        next.gas = child;
        next.code_address = target;
        next.input.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(io),
                          f.memory.begin() + static_cast<std::ptrdiff_t>(io + il));
        // CALL and STATICCALL run the target's code on its own account; CALLCODE and
        // DELEGATECALL run it on this one.
        next.is_static = f.msg.is_static || op == 0xfa;
        next.kind = op == 0xf1 ? CallKind::Call : op == 0xf2 ? CallKind::CallCode
                  : op == 0xf4 ? CallKind::DelegateCall : CallKind::StaticCall;
        bool own_account = op == 0xf2 || op == 0xf4;
        next.recipient = own_account ? f.msg.recipient : target;
        next.sender = op == 0xf4 ? f.msg.sender : f.msg.recipient;
        next.value = op == 0xf4 ? f.msg.value : value;
        f.ret_offset = oo;
        f.ret_size = ol;
        sp -= has_value ? 7 : 6;
        f.return_data.clear();
        ++pc;
        VELTA_EVM_SYNC();
        return Stop::Call;
      }
      case 0xf3:
      case 0xfd: {
        std::uint64_t o, l;
        VELTA_EVM_MEM(top[0], top[-1], o, l);
        out = Outcome{};
        out.status = op == 0xf3 ? Status::Success : Status::Revert;
        out.gas_left = gas;
        out.output.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(o),
                          f.memory.begin() + static_cast<std::ptrdiff_t>(o + l));
        f.gas = gas;
        return Stop::Halted;
      }
      case 0xff: {
        if (f.msg.is_static) VELTA_EVM_HALT(Status::Failure, "write protection");
        Address beneficiary = address_from_word(top[0]);
        const Address& self = f.msg.recipient;
        std::uint64_t cost = state_.warm_address(beneficiary) ? 0 : 2600;
        Word bal = state_.balance(self);
        if (!bal.is_zero() && state_.is_empty(beneficiary)) cost += 25000;
        VELTA_EVM_CHARGE(cost);
        state_.sub_balance(self, bal);
        state_.add_balance(beneficiary, bal);
        if (state_.created_in_tx(self)) state_.self_destruct(self);
        out = Outcome{};
        out.gas_left = gas;
        f.gas = gas;
        return Stop::Halted;
      }
      default:
        VELTA_EVM_HALT(Status::Failure, "invalid opcode");
    }
    ++pc;
  }
#undef VELTA_EVM_HALT
#undef VELTA_EVM_OOG
#undef VELTA_EVM_SYNC
#undef VELTA_EVM_CHARGE
#undef VELTA_EVM_MEM
}

}  // namespace

Result<TxResult> run_transaction(State& state, const BlockEnv& env, const Transaction& tx) {
  auto intrinsic = intrinsic_gas(tx);
  if (!intrinsic || *intrinsic > tx.gas_limit) {
    return Err("intrinsic gas too low: have " + std::to_string(tx.gas_limit) + ", want " +
               (intrinsic ? std::to_string(*intrinsic) : std::string("more")));
  }
  if (!tx.to && tx.data.size() > kMaxInitCodeSize) return Err(std::string("max initcode size exceeded"));
  std::uint64_t sender_nonce = state.nonce(tx.sender);
  if (tx.nonce && *tx.nonce != sender_nonce) {
    return Err("nonce mismatch: account has " + std::to_string(sender_nonce) + ", transaction has " +
               std::to_string(*tx.nonce));
  }
  if (sender_nonce == std::numeric_limits<std::uint64_t>::max()) return Err(std::string("nonce overflow"));
  // Up-front cost: gas at the given price plus the value, refused when it passes 2^256.
  Word gas_cost = mul(Word(tx.gas_limit), tx.gas_price);
  bool overflow = tx.gas_limit != 0 && div(gas_cost, Word(tx.gas_limit)) != tx.gas_price;
  Word total = add(gas_cost, tx.value);
  if (overflow || lt(total, gas_cost) || lt(state.balance(tx.sender), total)) {
    return Err(std::string("insufficient balance for gas and value"));
  }
  state.sub_balance(tx.sender, gas_cost);
  state.warm_address(tx.sender);
  state.warm_address(env.coinbase);
  for (std::uint8_t i = 1; i <= 9; ++i) {
    Address p{};
    p[19] = i;
    state.warm_address(p);
  }
  for (const auto& e : tx.access_list) {
    state.warm_address(e.address);
    for (const auto& s : e.slots) state.warm_slot(e.address, s);
  }
  Message m;
  m.depth = 0;
  m.gas = static_cast<std::int64_t>(tx.gas_limit - *intrinsic);
  m.sender = tx.sender;
  m.value = tx.value;
  if (tx.to) {
    state.warm_address(*tx.to);
    state.set_nonce(tx.sender, sender_nonce + 1);
    m.kind = CallKind::Call;
    m.recipient = *tx.to;
    m.code_address = *tx.to;
    m.input = tx.data;
  } else {
    m.kind = CallKind::Create;
    m.input = tx.data;
  }
  Vm vm(state, env, tx);
  Outcome o = vm.execute(std::move(m));
  std::uint64_t gas_left = static_cast<std::uint64_t>(o.gas_left);
  std::uint64_t used = tx.gas_limit - gas_left;
  std::int64_t refund_counter = std::max<std::int64_t>(state.refund(), 0);
  std::uint64_t refund = std::min<std::uint64_t>(static_cast<std::uint64_t>(refund_counter), used / 5);
  used -= refund;
  gas_left += refund;
  state.add_balance(tx.sender, mul(Word(gas_left), tx.gas_price));
  Word tip = lt(tx.gas_price, env.base_fee) ? Word{} : sub(tx.gas_price, env.base_fee);
  state.add_balance(env.coinbase, mul(Word(used), tip));
  TxResult r;
  r.status = o.status;
  r.gas_used = used;
  r.error = std::move(o.error);
  if (o.status == Status::Success && !tx.to) r.created = o.created;
  r.output = std::move(o.output);
  r.changes = state.finish_transaction(&r.logs);
  return r;
}

}  // namespace velta::evm
