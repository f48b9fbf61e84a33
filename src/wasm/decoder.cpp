// Binary decoding, validation and translation of function bodies into pre-decoded code.
#include <algorithm>
#include <cstring>
#include <set>

#include "util/utf8.hpp"
#include "wasm/internal.hpp"

namespace velta::wasm {
namespace {

using namespace detail;

constexpr std::uint32_t kMaxFunctions = 100'000;
constexpr std::uint32_t kMaxLocals = 50'000;
constexpr std::uint32_t kMaxBodyBytes = 8u << 20;
constexpr std::uint32_t kMaxPages = 65536;
constexpr std::uint8_t kUnknown = 0;  // the operand type of unreachable code

// Reads the binary format. The first fault is kept; after it every read yields zero and
// the position sits at the end, so loops bounded by checked counts end quickly.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end, std::string* err) : p_(p), end_(end), err_(err) {}

  bool ok() const { return err_->empty(); }
  bool at_end() const { return p_ >= end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }
  void fail(std::string msg) {
    if (err_->empty()) *err_ = std::move(msg);
    p_ = end_;
  }

  std::uint8_t u8() {
    if (p_ >= end_) {
      fail("unexpected end");
      return 0;
    }
    return *p_++;
  }

  template <class T, int Bits, bool Signed>
  T leb() {
    using U = std::make_unsigned_t<T>;
    U result = 0;
    int shift = 0;
    constexpr int max_bytes = (Bits + 6) / 7;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ >= end_) {
        fail("unexpected end");
        return 0;
      }
      std::uint8_t byte = *p_++;
      if (i == max_bytes - 1) {
        // The last byte may only carry the bits that are left (sign-extended when signed).
        int used = Bits - shift;
        if (byte & 0x80) {
          fail("integer representation too long");
          return 0;
        }
        if constexpr (Signed) {
          std::uint8_t rest = static_cast<std::uint8_t>(byte >> (used - 1)) & 0x7F;
          std::uint8_t all = static_cast<std::uint8_t>(0x7F >> (used - 1));
          if (rest != 0 && rest != all) {
            fail("integer too large");
            return 0;
          }
        } else if (used < 7 && (byte >> used) != 0) {
          fail("integer too large");
          return 0;
        }
      }
      result |= static_cast<U>(static_cast<U>(byte & 0x7F) << shift);
      shift += 7;
      if (!(byte & 0x80)) {
        if constexpr (Signed) {
          if (shift < static_cast<int>(sizeof(U) * 8) && (byte & 0x40)) result |= ~U{0} << shift;
        }
        return static_cast<T>(result);
      }
    }
    return static_cast<T>(result);
  }

  std::uint32_t u32() { return leb<std::uint32_t, 32, false>(); }
  std::int32_t s32() { return leb<std::int32_t, 32, true>(); }
  std::int64_t s33() { return leb<std::int64_t, 33, true>(); }
  std::int64_t s64() { return leb<std::int64_t, 64, true>(); }

  std::uint64_t fixed(int n) {
    if (remaining() < static_cast<std::size_t>(n)) {
      fail("unexpected end");
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += n;
    return v;
  }

  // A vector length: every element takes at least one byte.
  std::uint32_t count() {
    std::uint32_t n = u32();
    if (n > remaining()) {
      fail("length out of bounds");
      return 0;
    }
    return n;
  }

  std::string name() {
    std::uint32_t n = u32();
    if (n > remaining()) {
      fail("length out of bounds");
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    if (!util::is_valid_utf8(std::string_view(s))) {
      fail("malformed UTF-8 encoding");
      return {};
    }
    return s;
  }

  void skip(std::size_t n) { p_ += std::min(n, remaining()); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string* err_;
};

bool is_valtype(std::uint8_t b) {
  return b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x70 || b == 0x6F;
}
bool is_reftype(std::uint8_t b) { return b == 0x70 || b == 0x6F; }
bool is_num(std::uint8_t t) { return t == 0x7F || t == 0x7E || t == 0x7D || t == 0x7C; }

ValType read_valtype(Reader& r) {
  std::uint8_t b = r.u8();
  if (!is_valtype(b) && r.ok()) r.fail("malformed value type");
  return static_cast<ValType>(b);
}

ValType read_reftype(Reader& r) {
  std::uint8_t b = r.u8();
  if (!is_reftype(b) && r.ok()) r.fail("malformed reference type");
  return static_cast<ValType>(b);
}

void read_limits(Reader& r, std::uint32_t& min, std::optional<std::uint32_t>& max) {
  std::uint8_t flag = r.u8();
  if (flag > 1) {
    r.fail("integer too large");
    return;
  }
  min = r.u32();
  if (flag == 1) max = r.u32();
}

TableType read_table_type(Reader& r) {
  TableType t;
  t.elem = read_reftype(r);
  read_limits(r, t.min, t.max);
  if (r.ok() && t.max && *t.max < t.min) r.fail("size minimum must not be greater than maximum");
  return t;
}

MemType read_mem_type(Reader& r) {
  MemType m;
  read_limits(r, m.min, m.max);
  if (!r.ok()) return m;
  if (m.min > kMaxPages || (m.max && *m.max > kMaxPages)) {
    r.fail("memory size must be at most 65536 pages (4GiB)");
  } else if (m.max && *m.max < m.min) {
    r.fail("size minimum must not be greater than maximum");
  }
  return m;
}

GlobalType read_global_type(Reader& r) {
  GlobalType g;
  g.type = read_valtype(r);
  std::uint8_t m = r.u8();
  if (m > 1 && r.ok()) r.fail("malformed mutability");
  g.mutable_ = m == 1;
  return g;
}

// The validation context and translation state of one module.
class ModuleDecoder {
 public:
  ModuleDecoder(std::span<const std::uint8_t> bytes, std::string* err)
      : bytes_(bytes), err_(err), r_(bytes.data(), bytes.data() + bytes.size(), err) {}

  std::shared_ptr<ModuleData> run();

 private:
  bool fail(std::string msg) {
    r_.fail(std::move(msg));
    return false;
  }
  bool ok() const { return err_->empty(); }

  void type_section(Reader& r);
  void import_section(Reader& r);
  void function_section(Reader& r);
  void table_section(Reader& r);
  void memory_section(Reader& r);
  void global_section(Reader& r);
  void export_section(Reader& r);
  void start_section(Reader& r);
  void elem_section(Reader& r);
  void code_section(Reader& r);
  void data_section(Reader& r);

  ConstExpr const_expr(Reader& r, ValType expected, bool only_imported_globals);
  void check_func_index(Reader& r, std::uint32_t idx) {
    if (idx >= m_->func_types.size()) r.fail("unknown function " + std::to_string(idx));
  }

  std::span<const std::uint8_t> bytes_;
  std::string* err_;
  Reader r_;
  std::shared_ptr<ModuleData> m_ = std::make_shared<ModuleData>();
  std::set<std::uint32_t> refs_;  // functions that ref.func may name
  std::optional<std::uint32_t> data_count_;
  std::uint32_t declared_funcs_ = 0;
  bool seen_code_ = false;

  friend class FunctionCompiler;
};

// Validates one function body and translates it into the engine's instruction stream.
class FunctionCompiler {
 public:
  FunctionCompiler(ModuleDecoder& md, Reader& r, Code& code) : md_(md), m_(*md.m_), r_(r), code_(code) {}
  bool run(const std::vector<ValType>& locals);

 private:
  struct Ctrl {
    std::uint8_t kind = 0;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else, 0 function
    std::vector<std::uint8_t> params;
    std::vector<std::uint8_t> results;
    std::uint32_t height = 0;
    bool unreachable = false;
    std::uint32_t loop_pc = 0;
    std::uint32_t else_fixup = UINT32_MAX;
    std::vector<std::uint32_t> fixups;
  };

  bool fail(std::string msg) {
    r_.fail(std::move(msg));
    return false;
  }
  bool ok() const { return r_.ok(); }

  void push(std::uint8_t t) {
    stack_.push_back(t);
    if (stack_.size() > max_height_) max_height_ = static_cast<std::uint32_t>(stack_.size());
  }
  std::uint8_t pop() {
    Ctrl& c = ctrls_.back();
    if (stack_.size() == c.height) {
      if (c.unreachable) return kUnknown;
      fail("type mismatch");
      return kUnknown;
    }
    std::uint8_t t = stack_.back();
    stack_.pop_back();
    return t;
  }
  std::uint8_t pop(std::uint8_t expect) {
    std::uint8_t t = pop();
    if (t != expect && t != kUnknown && expect != kUnknown) fail("type mismatch");
    return t;
  }
  void pop_all(const std::vector<std::uint8_t>& ts) {
    for (std::size_t i = ts.size(); i-- > 0;) pop(ts[i]);
  }
  void push_all(const std::vector<std::uint8_t>& ts) {
    for (auto t : ts) push(t);
  }
  void set_unreachable() {
    Ctrl& c = ctrls_.back();
    stack_.resize(c.height);
    c.unreachable = true;
  }
  const std::vector<std::uint8_t>& label_types(const Ctrl& c) const { return c.kind == 0x03 ? c.params : c.results; }

  std::uint32_t pc() const { return static_cast<std::uint32_t>(code_.instrs.size()); }
  std::uint32_t emit(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) {
    code_.instrs.push_back(Instr{op, 0, a, b});
    return pc() - 1;
  }
  // Starts a basic block: its fuel is the sum of the instructions it covers.
  void new_block() { fuel_at_ = emit(kOpFuel, 0); }
  void count() { ++code_.instrs[fuel_at_].a; }

  // A branch to the label `depth` out: its target is patched later unless it is a loop.
  bool branch(std::uint16_t op, std::uint32_t depth) {
    if (depth >= ctrls_.size()) return fail("unknown label");
    Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    std::uint64_t arity = label_types(c).size();
    std::uint64_t height = local_slots_ + c.height;
    std::uint32_t at = emit(op, c.kind == 0x03 ? c.loop_pc : 0, arity << 32 | height);
    if (c.kind != 0x03) c.fixups.push_back(at);
    return true;
  }

  bool block_type(std::vector<std::uint8_t>& params, std::vector<std::uint8_t>& results) {
    std::int64_t bt = r_.s33();
    if (!r_.ok()) return false;
    if (bt == -64) return true;  // 0x40: empty
    if (bt < 0) {
      std::uint8_t b = static_cast<std::uint8_t>(bt & 0x7F);
      if (!is_valtype(b)) return fail("malformed value type");
      results.push_back(b);
      return true;
    }
    if (static_cast<std::uint64_t>(bt) >= m_.types.size()) return fail("unknown type");
    const FuncType& t = m_.types[static_cast<std::size_t>(bt)];
    for (auto v : t.params) params.push_back(static_cast<std::uint8_t>(v));
    for (auto v : t.results) results.push_back(static_cast<std::uint8_t>(v));
    return true;
  }

  bool memarg(std::uint32_t max_align, std::uint32_t& offset) {
    std::uint32_t align = r_.u32();
    offset = r_.u32();
    if (!r_.ok()) return false;
    if (m_.memories.empty()) return fail("unknown memory 0");
    if (align > max_align) return fail("alignment must not be larger than natural");
    return true;
  }

  bool instruction(std::uint32_t code);
  bool end_block();

  ModuleDecoder& md_;
  ModuleData& m_;
  Reader& r_;
  Code& code_;
  std::vector<std::uint8_t> locals_;
  std::uint32_t local_slots_ = 0;
  std::vector<std::uint8_t> stack_;
  std::vector<Ctrl> ctrls_;
  std::uint32_t max_height_ = 0;
  std::uint32_t fuel_at_ = 0;
};

bool FunctionCompiler::run(const std::vector<ValType>& locals) {
  const FuncType& type = m_.types[code_.type_index];
  for (auto v : locals) locals_.push_back(static_cast<std::uint8_t>(v));
  local_slots_ = static_cast<std::uint32_t>(locals_.size());
  code_.param_slots = static_cast<std::uint32_t>(type.params.size());
  code_.local_slots = local_slots_;
  code_.result_slots = static_cast<std::uint32_t>(type.results.size());
  Ctrl fn;
  for (auto v : type.results) fn.results.push_back(static_cast<std::uint8_t>(v));
  ctrls_.push_back(std::move(fn));
  new_block();
  while (!ctrls_.empty()) {
    if (r_.at_end()) return fail(r_.ok() ? "unexpected end of section or function" : "");
    std::uint32_t op = r_.u8();
    if (op == 0xFC) op = 0x100 + r_.u32();
    if (!r_.ok()) return false;
    if (!instruction(op)) return false;
  }
  if (!r_.at_end()) return fail("section size mismatch");
  code_.max_height = max_height_;
  code_.instrs.shrink_to_fit();
  return true;
}

bool FunctionCompiler::end_block() {
  Ctrl& c = ctrls_.back();
  pop_all(c.results);
  if (stack_.size() != c.height) return fail("type mismatch");
  if (c.kind == 0x04 && c.params != c.results) return fail("type mismatch");
  Ctrl done = std::move(ctrls_.back());
  ctrls_.pop_back();
  push_all(done.results);
  // Branches to the end land on a new basic block, which also pays for the end itself.
  new_block();
  count();
  std::uint32_t target = fuel_at_;
  for (auto at : done.fixups) code_.instrs[at].a = target;
  if (done.else_fixup != UINT32_MAX) code_.instrs[done.else_fixup].a = target;
  if (done.kind == 0) emit(kOpReturn, static_cast<std::uint32_t>(done.results.size()));
  return true;
}

bool FunctionCompiler::instruction(std::uint32_t op) {
  constexpr std::uint8_t I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C, FREF = 0x70, EREF = 0x6F;
  auto unop = [&](std::uint8_t in, std::uint8_t out) {
    pop(in);
    push(out);
    emit(static_cast<std::uint16_t>(op));
  };
  auto binop = [&](std::uint8_t in, std::uint8_t out) {
    pop(in);
    pop(in);
    push(out);
    emit(static_cast<std::uint16_t>(op));
  };
  if (op != 0x0B && op != 0x05) count();
  switch (op) {
    case 0x00:  // unreachable
      emit(0x00);
      set_unreachable();
      new_block();
      return true;
    case 0x01:
      return true;
    case 0x02:
    case 0x03:
    case 0x04: {
      Ctrl c;
      c.kind = static_cast<std::uint8_t>(op);
      if (!block_type(c.params, c.results)) return false;
      if (op == 0x04) pop(I32);
      pop_all(c.params);
      c.height = static_cast<std::uint32_t>(stack_.size());
      if (op == 0x03) {
        new_block();
        c.loop_pc = fuel_at_;
      } else if (op == 0x04) {
        c.else_fixup = emit(kOpBrUnless);
        new_block();
      }
      push_all(c.params);
      ctrls_.push_back(std::move(c));
      return ok();
    }
    case 0x05: {  // else
      Ctrl& c = ctrls_.back();
      if (c.kind != 0x04) return fail("else without if");
      count();
      pop_all(c.results);
      if (stack_.size() != c.height) return fail("type mismatch");
      c.fixups.push_back(emit(kOpJump));
      new_block();
      code_.instrs[c.else_fixup].a = fuel_at_;
      c.else_fixup = UINT32_MAX;
      c.kind = 0x05;
      c.unreachable = false;
      push_all(c.params);
      return ok();
    }
    case 0x0B:
      return end_block();
    case 0x0C: {  // br
      std::uint32_t d = r_.u32();
      if (!r_.ok()) return false;
      if (d >= ctrls_.size()) return fail("unknown label");
      pop_all(label_types(ctrls_[ctrls_.size() - 1 - d]));
      branch(kOpBr, d);
      set_unreachable();
      new_block();
      return ok();
    }
    case 0x0D: {  // br_if
      std::uint32_t d = r_.u32();
      if (!r_.ok()) return false;
      if (d >= ctrls_.size()) return fail("unknown label");
      pop(I32);
      auto ts = label_types(ctrls_[ctrls_.size() - 1 - d]);
      pop_all(ts);
      push_all(ts);
      branch(kOpBrIf, d);
      new_block();
      return ok();
    }
    case 0x0E: {  // br_table
      std::uint32_t n = r_.count();
      std::vector<std::uint32_t> labels(n);
      for (auto& l : labels) l = r_.u32();
      std::uint32_t def = r_.u32();
      if (!r_.ok()) return false;
      pop(I32);
      if (def >= ctrls_.size()) return fail("unknown label");
      std::size_t arity = label_types(ctrls_[ctrls_.size() - 1 - def]).size();
      for (auto l : labels) {
        if (l >= ctrls_.size()) return fail("unknown label");
        const auto& ts = label_types(ctrls_[ctrls_.size() - 1 - l]);
        if (ts.size() != arity) return fail("type mismatch");
        // Check against the label's types and put back what was there.
        std::vector<std::uint8_t> got(ts.size());
        for (std::size_t i = ts.size(); i-- > 0;) got[i] = pop(ts[i]);
        for (auto t : got) push(t);
        if (!ok()) return false;
      }
      pop_all(label_types(ctrls_[ctrls_.size() - 1 - def]));
      emit(kOpBrTable, n);
      for (auto l : labels) branch(kOpBrTarget, l);
      branch(kOpBrTarget, def);
      set_unreachable();
      new_block();
      return ok();
    }
    case 0x0F: {  // return
      pop_all(ctrls_.front().results);
      emit(kOpReturn, static_cast<std::uint32_t>(ctrls_.front().results.size()));
      set_unreachable();
      new_block();
      return ok();
    }
    case 0x10: {  // call
      std::uint32_t f = r_.u32();
      if (!r_.ok()) return false;
      if (f >= m_.func_types.size()) return fail("unknown function");
      const FuncType& t = m_.types[m_.func_types[f]];
      for (std::size_t i = t.params.size(); i-- > 0;) pop(static_cast<std::uint8_t>(t.params[i]));
      for (auto v : t.results) push(static_cast<std::uint8_t>(v));
      emit(0x10, f);
      new_block();
      return ok();
    }
    case 0x11: {  // call_indirect
      std::uint32_t ti = r_.u32();
      std::uint32_t table = r_.u32();
      if (!r_.ok()) return false;
      if (table >= m_.tables.size()) return fail("unknown table");
      if (ti >= m_.types.size()) return fail("unknown type");
      if (m_.tables[table].elem != ValType::FuncRef) return fail("type mismatch");
      pop(I32);
      const FuncType& t = m_.types[ti];
      for (std::size_t i = t.params.size(); i-- > 0;) pop(static_cast<std::uint8_t>(t.params[i]));
      for (auto v : t.results) push(static_cast<std::uint8_t>(v));
      emit(0x11, ti, table);
      new_block();
      return ok();
    }
    case 0x1A:
      pop();
      emit(0x1A);
      return ok();
    case 0x1B:
    case 0x1C: {  // select
      std::uint8_t typed = 0;
      if (op == 0x1C) {
        std::uint32_t n = r_.u32();
        if (!r_.ok()) return false;
        if (n != 1) return fail("invalid result arity");
        typed = static_cast<std::uint8_t>(read_valtype(r_));
        if (!r_.ok()) return false;
      }
      pop(I32);
      if (typed) {
        pop(typed);
        pop(typed);
        push(typed);
      } else {
        std::uint8_t t1 = pop();
        std::uint8_t t2 = pop();
        if (!is_num(t1) && t1 != kUnknown) return fail("type mismatch");
        if (!is_num(t2) && t2 != kUnknown) return fail("type mismatch");
        if (t1 != t2 && t1 != kUnknown && t2 != kUnknown) return fail("type mismatch");
        push(t1 == kUnknown ? t2 : t1);
      }
      emit(kOpSelect);
      return ok();
    }
    case 0x20:
    case 0x21:
    case 0x22: {
      std::uint32_t x = r_.u32();
      if (!r_.ok()) return false;
      if (x >= locals_.size()) return fail("unknown local");
      if (op == 0x20) {
        push(locals_[x]);
      } else {
        pop(locals_[x]);
        if (op == 0x22) push(locals_[x]);
      }
      emit(static_cast<std::uint16_t>(op), x);
      return ok();
    }
    case 0x23:
    case 0x24: {
      std::uint32_t x = r_.u32();
      if (!r_.ok()) return false;
      if (x >= m_.globals.size()) return fail("unknown global");
      std::uint8_t t = static_cast<std::uint8_t>(m_.globals[x].type);
      if (op == 0x23) {
        push(t);
      } else {
        if (!m_.globals[x].mutable_) return fail("global is immutable");
        pop(t);
      }
      emit(static_cast<std::uint16_t>(op), x);
      return ok();
    }
    case 0x25:
    case 0x26: {
      std::uint32_t x = r_.u32();
      if (!r_.ok()) return false;
      if (x >= m_.tables.size()) return fail("unknown table");
      std::uint8_t t = static_cast<std::uint8_t>(m_.tables[x].elem);
      if (op == 0x25) {
        pop(I32);
        push(t);
      } else {
        pop(t);
        pop(I32);
      }
      emit(static_cast<std::uint16_t>(op), x);
      return ok();
    }
    case 0x3F:
    case 0x40: {
      std::uint8_t zero = r_.u8();
      if (!r_.ok()) return false;
      if (zero != 0) return fail("zero byte expected");
      if (m_.memories.empty()) return fail("unknown memory 0");
      if (op == 0x40) pop(I32);
      push(I32);
      emit(static_cast<std::uint16_t>(op));
      return ok();
    }
    case 0x41:
      emit(0x41, 0, static_cast<std::uint32_t>(r_.s32()));
      push(I32);
      return r_.ok();
    case 0x42:
      emit(0x42, 0, static_cast<std::uint64_t>(r_.s64()));
      push(I64);
      return r_.ok();
    case 0x43:
      emit(0x41, 0, r_.fixed(4));
      push(F32);
      return r_.ok();
    case 0x44:
      emit(0x42, 0, r_.fixed(8));
      push(F64);
      return r_.ok();
    case 0xD0: {
      std::uint8_t t = static_cast<std::uint8_t>(read_reftype(r_));
      if (!r_.ok()) return false;
      push(t);
      emit(0x42, 0, 0);
      return true;
    }
    case 0xD1: {
      std::uint8_t t = pop();
      if (t != kUnknown && !is_reftype(t)) return fail("type mismatch");
      push(I32);
      emit(0xD1);
      return ok();
    }
    case 0xD2: {
      std::uint32_t f = r_.u32();
      if (!r_.ok()) return false;
      if (f >= m_.func_types.size()) return fail("unknown function");
      if (!md_.refs_.count(f)) return fail("undeclared function reference");
      push(FREF);
      emit(0xD2, f);
      return true;
    }
    default:
      break;
  }
  if (op >= 0x28 && op <= 0x3E) {
    static constexpr std::uint8_t kAlign[] = {2, 3, 2, 3, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 2, 3, 2, 3, 0, 1, 0, 1, 2};
    static constexpr std::uint8_t kType[] = {I32, I64, F32, F64, I32, I32, I32, I32, I64, I64, I64, I64,
                                             I64, I64, I32, I64, F32, F64, I32, I32, I64, I64, I64};
    std::uint32_t offset = 0;
    if (!memarg(kAlign[op - 0x28], offset)) return false;
    std::uint8_t t = kType[op - 0x28];
    if (op <= 0x35) {
      pop(I32);
      push(t);
    } else {
      pop(t);
      pop(I32);
    }
    emit(static_cast<std::uint16_t>(op), offset);
    return ok();
  }
  if (op == 0x45) return unop(I32, I32), ok();
  if (op >= 0x46 && op <= 0x4F) return binop(I32, I32), ok();
  if (op == 0x50) return unop(I64, I32), ok();
  if (op >= 0x51 && op <= 0x5A) return binop(I64, I32), ok();
  if (op >= 0x5B && op <= 0x60) return binop(F32, I32), ok();
  if (op >= 0x61 && op <= 0x66) return binop(F64, I32), ok();
  if (op >= 0x67 && op <= 0x69) return unop(I32, I32), ok();
  if (op >= 0x6A && op <= 0x78) return binop(I32, I32), ok();
  if (op >= 0x79 && op <= 0x7B) return unop(I64, I64), ok();
  if (op >= 0x7C && op <= 0x8A) return binop(I64, I64), ok();
  if (op >= 0x8B && op <= 0x91) return unop(F32, F32), ok();
  if (op >= 0x92 && op <= 0x98) return binop(F32, F32), ok();
  if (op >= 0x99 && op <= 0x9F) return unop(F64, F64), ok();
  if (op >= 0xA0 && op <= 0xA6) return binop(F64, F64), ok();
  if (op >= 0xA7 && op <= 0xC4) {
    static constexpr std::uint8_t kIn[] = {I64, F32, F32, F64, F64, I32, I32, F32, F32, F64, F64, I32, I32, I64, I64,
                                           F64, I32, I32, I64, I64, F32, F32, F64, I32, I64, I32, I32, I64, I64, I64};
    static constexpr std::uint8_t kOut[] = {I32, I32, I32, I32, I32, I64, I64, I64, I64, I64, I64, F32, F32, F32, F32,
                                            F32, F64, F64, F64, F64, F64, I32, I64, F32, F64, I32, I32, I64, I64, I64};
    return unop(kIn[op - 0xA7], kOut[op - 0xA7]), ok();
  }
  if (op >= 0x100 && op <= 0x107) {
    static constexpr std::uint8_t kIn[] = {F32, F32, F64, F64, F32, F32, F64, F64};
    static constexpr std::uint8_t kOut[] = {I32, I32, I32, I32, I64, I64, I64, I64};
    return unop(kIn[op - 0x100], kOut[op - 0x100]), ok();
  }
  switch (op) {
    case 0x108: {  // memory.init
      std::uint32_t seg = r_.u32();
      std::uint8_t zero = r_.u8();
      if (!r_.ok()) return false;
      if (zero != 0) return fail("zero byte expected");
      if (!md_.data_count_) return fail("data count section required");
      if (m_.memories.empty()) return fail("unknown memory 0");
      if (seg >= *md_.data_count_) return fail("unknown data segment");
      pop(I32);
      pop(I32);
      pop(I32);
      emit(static_cast<std::uint16_t>(op), seg);
      return ok();
    }
    case 0x109: {  // data.drop
      std::uint32_t seg = r_.u32();
      if (!r_.ok()) return false;
      if (!md_.data_count_) return fail("data count section required");
      if (seg >= *md_.data_count_) return fail("unknown data segment");
      emit(static_cast<std::uint16_t>(op), seg);
      return true;
    }
    case 0x10A:
    case 0x10B: {  // memory.copy, memory.fill
      std::uint8_t z1 = r_.u8();
      std::uint8_t z2 = op == 0x10A ? r_.u8() : 0;
      if (!r_.ok()) return false;
      if (z1 != 0 || z2 != 0) return fail("zero byte expected");
      if (m_.memories.empty()) return fail("unknown memory 0");
      pop(I32);
      pop(I32);
      pop(I32);
      emit(static_cast<std::uint16_t>(op));
      return ok();
    }
    case 0x10C: {  // table.init
      std::uint32_t seg = r_.u32();
      std::uint32_t table = r_.u32();
      if (!r_.ok()) return false;
      if (table >= m_.tables.size()) return fail("unknown table");
      if (seg >= m_.elems.size()) return fail("unknown elem segment");
      if (m_.elems[seg].type != m_.tables[table].elem) return fail("type mismatch");
      pop(I32);
      pop(I32);
      pop(I32);
      emit(static_cast<std::uint16_t>(op), seg, table);
      return ok();
    }
    case 0x10D: {  // elem.drop
      std::uint32_t seg = r_.u32();
      if (!r_.ok()) return false;
      if (seg >= m_.elems.size()) return fail("unknown elem segment");
      emit(static_cast<std::uint16_t>(op), seg);
      return true;
    }
    case 0x10E: {  // table.copy
      std::uint32_t dst = r_.u32();
      std::uint32_t src = r_.u32();
      if (!r_.ok()) return false;
      if (dst >= m_.tables.size() || src >= m_.tables.size()) return fail("unknown table");
      if (m_.tables[dst].elem != m_.tables[src].elem) return fail("type mismatch");
      pop(I32);
      pop(I32);
      pop(I32);
      emit(static_cast<std::uint16_t>(op), dst, src);
      return ok();
    }
    case 0x10F:
    case 0x110:
    case 0x111: {  // table.grow, table.size, table.fill
      std::uint32_t x = r_.u32();
      if (!r_.ok()) return false;
      if (x >= m_.tables.size()) return fail("unknown table");
      std::uint8_t t = static_cast<std::uint8_t>(m_.tables[x].elem);
      if (op == 0x10F) {
        pop(I32);
        pop(t);
        push(I32);
      } else if (op == 0x110) {
        push(I32);
      } else {
        pop(I32);
        pop(t);
        pop(I32);
      }
      emit(static_cast<std::uint16_t>(op), x);
      return ok();
    }
    default:
      break;
  }
  (void)EREF;
  return fail("illegal opcode");
}

ConstExpr ModuleDecoder::const_expr(Reader& r, ValType expected, bool only_imported_globals) {
  ConstExpr e;
  std::uint8_t op = r.u8();
  ValType got = ValType::I32;
  switch (op) {
    case 0x41:
      e.bits = static_cast<std::uint32_t>(r.s32());
      got = ValType::I32;
      break;
    case 0x42:
      e.bits = static_cast<std::uint64_t>(r.s64());
      got = ValType::I64;
      break;
    case 0x43:
      e.bits = r.fixed(4);
      got = ValType::F32;
      break;
    case 0x44:
      e.bits = r.fixed(8);
      got = ValType::F64;
      break;
    case 0x23: {
      std::uint32_t x = r.u32();
      e.kind = ConstExpr::GlobalGet;
      e.bits = x;
      std::size_t limit = only_imported_globals ? m_->imported_globals : m_->globals.size();
      if (r.ok() && x >= limit) {
        r.fail("unknown global " + std::to_string(x));
        return e;
      }
      if (r.ok() && m_->globals[x].mutable_) {
        r.fail("constant expression required");
        return e;
      }
      if (r.ok()) got = m_->globals[x].type;
      break;
    }
    case 0xD0:
      e.kind = ConstExpr::RefNull;
      got = read_reftype(r);
      break;
    case 0xD2: {
      std::uint32_t x = r.u32();
      e.kind = ConstExpr::RefFunc;
      e.bits = x;
      check_func_index(r, x);
      refs_.insert(x);
      got = ValType::FuncRef;
      break;
    }
    case 0x0B:
      r.fail("type mismatch");
      return e;
    default:
      r.fail("constant expression required");
      return e;
  }
  std::uint8_t end = r.u8();
  if (!r.ok()) return e;
  if (end != 0x0B) {
    r.fail("constant expression required");
    return e;
  }
  if (got != expected) r.fail("type mismatch");
  return e;
}

void ModuleDecoder::type_section(Reader& r) {
  std::uint32_t n = r.count();
  m_->types.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    if (r.u8() != 0x60 && r.ok()) return r.fail("integer representation too long");
    FuncType t;
    std::uint32_t np = r.count();
    for (std::uint32_t k = 0; k < np && r.ok(); ++k) t.params.push_back(read_valtype(r));
    std::uint32_t nr = r.count();
    for (std::uint32_t k = 0; k < nr && r.ok(); ++k) t.results.push_back(read_valtype(r));
    m_->types.push_back(std::move(t));
  }
}

void ModuleDecoder::import_section(Reader& r) {
  std::uint32_t n = r.count();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    ImportDesc d;
    d.module = r.name();
    d.name = r.name();
    d.kind = r.u8();
    if (!r.ok()) return;
    switch (d.kind) {
      case 0:
        d.type_index = r.u32();
        if (r.ok() && d.type_index >= m_->types.size()) return r.fail("unknown type");
        m_->func_types.push_back(d.type_index);
        ++m_->imported_funcs;
        break;
      case 1:
        d.table = read_table_type(r);
        m_->tables.push_back(d.table);
        ++m_->imported_tables;
        break;
      case 2:
        d.memory = read_mem_type(r);
        m_->memories.push_back(d.memory);
        ++m_->imported_memories;
        break;
      case 3:
        d.global = read_global_type(r);
        m_->globals.push_back(d.global);
        ++m_->imported_globals;
        break;
      default:
        return r.fail("malformed import kind");
    }
    m_->import_infos.push_back({d.module, d.name, d.kind});
    m_->imports.push_back(std::move(d));
  }
  if (m_->func_types.size() > kMaxFunctions) r.fail("too many functions");
}

void ModuleDecoder::function_section(Reader& r) {
  std::uint32_t n = r.count();
  if (n + m_->func_types.size() > kMaxFunctions) return r.fail("too many functions");
  declared_funcs_ = n;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint32_t t = r.u32();
    if (r.ok() && t >= m_->types.size()) return r.fail("unknown type");
    m_->func_types.push_back(t);
  }
}

void ModuleDecoder::table_section(Reader& r) {
  std::uint32_t n = r.count();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) m_->tables.push_back(read_table_type(r));
}

void ModuleDecoder::memory_section(Reader& r) {
  std::uint32_t n = r.count();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) m_->memories.push_back(read_mem_type(r));
}

void ModuleDecoder::global_section(Reader& r) {
  std::uint32_t n = r.count();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    GlobalType g = read_global_type(r);
    if (!r.ok()) return;
    ConstExpr e = const_expr(r, g.type, true);
    m_->globals.push_back(g);
    m_->global_inits.push_back(e);
  }
}

void ModuleDecoder::export_section(Reader& r) {
  std::uint32_t n = r.count();
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    ExportDesc e;
    e.name = r.name();
    e.kind = r.u8();
    e.index = r.u32();
    if (!r.ok()) return;
    std::size_t limit = 0;
    switch (e.kind) {
      case 0:
        limit = m_->func_types.size();
        refs_.insert(e.index);
        break;
      case 1:
        limit = m_->tables.size();
        break;
      case 2:
        limit = m_->memories.size();
        break;
      case 3:
        limit = m_->globals.size();
        break;
      default:
        return r.fail("malformed export kind");
    }
    if (e.index >= limit) return r.fail("unknown export index");
    if (!names.insert(e.name).second) return r.fail("duplicate export name");
    m_->exports.push_back(std::move(e));
  }
}

void ModuleDecoder::start_section(Reader& r) {
  std::uint32_t f = r.u32();
  if (!r.ok()) return;
  if (f >= m_->func_types.size()) return r.fail("unknown function");
  const FuncType& t = m_->types[m_->func_types[f]];
  if (!t.params.empty() || !t.results.empty()) return r.fail("start function");
  m_->start = f;
}

void ModuleDecoder::elem_section(Reader& r) {
  std::uint32_t n = r.count();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint32_t flags = r.u32();
    if (!r.ok()) return;
    if (flags > 7) return r.fail("malformed elements segment kind");
    ElemSegment s;
    bool passive_or_declarative = flags & 1;
    bool explicit_table = flags & 2;
    bool exprs = flags & 4;
    if (!passive_or_declarative) {
      s.mode = ElemSegment::Active;
      if (explicit_table) s.table = r.u32();
      if (!r.ok()) return;
      if (s.table >= m_->tables.size()) return r.fail("unknown table " + std::to_string(s.table));
      s.offset = const_expr(r, ValType::I32, true);
    } else {
      s.mode = explicit_table ? ElemSegment::Declarative : ElemSegment::Passive;
    }
    if (passive_or_declarative || explicit_table) {
      if (exprs) {
        s.type = read_reftype(r);
      } else {
        std::uint8_t kind = r.u8();
        if (r.ok() && kind != 0) return r.fail("malformed element kind");
        s.type = ValType::FuncRef;
      }
    }
    std::uint32_t count = r.count();
    for (std::uint32_t k = 0; k < count && r.ok(); ++k) {
      if (exprs) {
        s.items.push_back(const_expr(r, s.type, true));
      } else {
        ConstExpr e;
        e.kind = ConstExpr::RefFunc;
        e.bits = r.u32();
        if (!r.ok()) return;
        check_func_index(r, static_cast<std::uint32_t>(e.bits));
        refs_.insert(static_cast<std::uint32_t>(e.bits));
        s.items.push_back(e);
      }
    }
    if (!r.ok()) return;
    if (s.mode == ElemSegment::Active && m_->tables[s.table].elem != s.type) return r.fail("type mismatch");
    m_->elems.push_back(std::move(s));
  }
}

void ModuleDecoder::code_section(Reader& r) {
  std::uint32_t n = r.count();
  if (n != declared_funcs_) return r.fail("function and code section have inconsistent lengths");
  seen_code_ = true;
  m_->codes.resize(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint32_t size = r.u32();
    if (!r.ok()) return;
    if (size > r.remaining()) return r.fail("unexpected end of section or function");
    if (size > kMaxBodyBytes) return r.fail("function body too large");
    Reader body(r.pos(), r.pos() + size, err_);
    r.skip(size);
    Code& code = m_->codes[i];
    code.type_index = m_->func_types[m_->imported_funcs + i];
    std::vector<ValType> locals = m_->types[code.type_index].params;
    std::uint32_t groups = body.count();
    std::uint64_t total = locals.size();
    for (std::uint32_t g = 0; g < groups && body.ok(); ++g) {
      std::uint32_t c = body.u32();
      ValType t = read_valtype(body);
      if (!body.ok()) return;
      total += c;
      if (total > kMaxLocals) return body.fail("too many locals");
      locals.insert(locals.end(), c, t);
    }
    if (!body.ok()) return;
    FunctionCompiler fc(*this, body, code);
    if (!fc.run(locals)) return;
  }
}

void ModuleDecoder::data_section(Reader& r) {
  std::uint32_t n = r.count();
  if (data_count_ && *data_count_ != n) return r.fail("data count and data section have inconsistent lengths");
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint32_t flags = r.u32();
    if (!r.ok()) return;
    DataSegment d;
    if (flags > 2) return r.fail("malformed data segment kind");
    if (flags == 1) {
      d.active = false;
    } else {
      if (flags == 2) d.memory = r.u32();
      if (!r.ok()) return;
      if (d.memory >= m_->memories.size()) return r.fail("unknown memory " + std::to_string(d.memory));
      d.offset = const_expr(r, ValType::I32, true);
    }
    std::uint32_t len = r.count();
    if (!r.ok()) return;
    d.bytes.assign(r.pos(), r.pos() + len);
    r.skip(len);
    m_->datas.push_back(std::move(d));
  }
}

std::shared_ptr<ModuleData> ModuleDecoder::run() {
  Reader& r = r_;
  if (r.remaining() < 4 || std::memcmp(bytes_.data(), "\0asm", 4) != 0) {
    r.fail("magic header not detected");
    return nullptr;
  }
  r.skip(4);
  if (r.remaining() < 4) {
    r.fail("unexpected end");
    return nullptr;
  }
  if (r.fixed(4) != 1) {
    r.fail("unknown binary version");
    return nullptr;
  }
  // Section order; the data count section sits between elements and code.
  static constexpr int kOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
  int last = 0;
  while (!r.at_end() && ok()) {
    std::uint8_t id = r.u8();
    std::uint32_t size = r.u32();
    if (!ok()) break;
    if (size > r.remaining()) {
      r.fail("length out of bounds");
      break;
    }
    if (id > 12) {
      r.fail("malformed section id");
      break;
    }
    Reader s(r.pos(), r.pos() + size, err_);
    r.skip(size);
    if (id == 0) {
      s.name();
      continue;
    }
    if (kOrder[id] <= last) {
      r.fail("unexpected content after last section");
      break;
    }
    last = kOrder[id];
    switch (id) {
      case 1: type_section(s); break;
      case 2: import_section(s); break;
      case 3: function_section(s); break;
      case 4: table_section(s); break;
      case 5: memory_section(s); break;
      case 6: global_section(s); break;
      case 7: export_section(s); break;
      case 8: start_section(s); break;
      case 9: elem_section(s); break;
      case 10: code_section(s); break;
      case 11: data_section(s); break;
      case 12:
        data_count_ = s.u32();
        break;
    }
    if (ok() && !s.at_end()) s.fail("section size mismatch");
  }
  if (!ok()) return nullptr;
  if (!seen_code_ && declared_funcs_ != 0) {
    r.fail("function and code section have inconsistent lengths");
    return nullptr;
  }
  if (data_count_ && *data_count_ != m_->datas.size()) {
    r.fail("data count and data section have inconsistent lengths");
    return nullptr;
  }
  if (m_->memories.size() > 1) {
    r.fail("multiple memories");
    return nullptr;
  }
  m_->codes.shrink_to_fit();
  return m_;
}

}  // namespace

Result<Module> compile(std::span<const std::uint8_t> bytes) {
  std::string err;
  ModuleDecoder decoder(bytes, &err);
  auto data = decoder.run();
  if (!data) return Err(err.empty() ? std::string("malformed module") : err);
  Module m;
  m.d_ = std::move(data);
  return m;
}

const std::vector<Module::ImportInfo>& Module::imports() const { return d_->import_infos; }

}  // namespace velta::wasm
