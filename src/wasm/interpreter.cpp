// Execution of pre-decoded code on the store's value stack.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "wasm/internal.hpp"

namespace velta::wasm::detail {
namespace {

constexpr std::uint32_t kCanonNan32 = 0x7FC00000u;
constexpr std::uint64_t kCanonNan64 = 0x7FF8000000000000ull;
constexpr std::size_t kMaxHostResults = 16;

inline float f32_of(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); }
inline double f64_of(std::uint64_t v) { return std::bit_cast<double>(v); }
// Results of float arithmetic: a NaN is always the canonical one.
inline std::uint64_t of_f32(float f) { return f != f ? kCanonNan32 : std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t of_f64(double d) { return d != d ? kCanonNan64 : std::bit_cast<std::uint64_t>(d); }

template <class F>
inline F wasm_min(F a, F b) {
  if (a != a || b != b) return std::numeric_limits<F>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
inline F wasm_max(F a, F b) {
  if (a != a || b != b) return std::numeric_limits<F>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Float to integer: the range test on the truncated value, in the source precision.
template <class I, class F>
inline bool trunc_in_range(F x) {
  if constexpr (std::is_signed_v<I>) {
    constexpr F lo = -static_cast<F>(std::numeric_limits<I>::max()) - 1;  // -2^(n-1), exact
    constexpr F hi = -lo;
    if constexpr (sizeof(I) == 4 && sizeof(F) == 8) return x > lo - 1 && x < hi;
    return x >= lo && x < hi;
  } else {
    constexpr F hi = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * 2;  // 2^n
    return x > F(-1) && x < hi;
  }
}

template <class I, class F>
inline I trunc_sat(F x) {
  if (x != x) return 0;
  if (trunc_in_range<I>(x)) return static_cast<I>(x);
  return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

inline std::uint32_t rotl32(std::uint32_t x, std::uint32_t n) { return std::rotl(x, static_cast<int>(n & 31)); }
inline std::uint32_t rotr32(std::uint32_t x, std::uint32_t n) { return std::rotr(x, static_cast<int>(n & 31)); }
inline std::uint64_t rotl64(std::uint64_t x, std::uint64_t n) { return std::rotl(x, static_cast<int>(n & 63)); }
inline std::uint64_t rotr64(std::uint64_t x, std::uint64_t n) { return std::rotr(x, static_cast<int>(n & 63)); }

template <bool Metered>
Status execute(StoreData& s, FuncInst* entry, std::uint64_t* base) {
  Frame* const frames = s.frames.get();
  const std::size_t frame_base = s.frame_top;
  const std::uint64_t budget_base = s.budget_used;
  std::size_t fi = frame_base;
  std::uint64_t budget = budget_base;
  std::uint64_t fuel = s.fuel;

  FuncInst* fn = entry;
  InstanceData* inst = fn->instance;
  MemInst* m0 = inst->memories.empty() ? nullptr : inst->memories[0];
  std::uint8_t* mem = m0 ? m0->data : nullptr;
  std::uint64_t memsize = m0 ? m0->size : 0;
  const Instr* code0 = fn->code->instrs.data();
  const Instr* pc = code0;
  std::uint64_t* fp = base;
  std::uint64_t* sp = nullptr;
  const char* trap_text = nullptr;
  FuncInst* callee = nullptr;
  std::string host_error;

#define VELTA_TRAP(text)    \
  do {                      \
    trap_text = (text);     \
    goto trapped;           \
  } while (0)
#define VELTA_RELOAD_MEM()               \
  do {                                   \
    m0 = inst->memories.empty() ? nullptr : inst->memories[0]; \
    mem = m0 ? m0->data : nullptr;       \
    memsize = m0 ? m0->size : 0;         \
  } while (0)
#define VELTA_CHARGE(amount)                                \
  do {                                                      \
    if constexpr (Metered) {                                \
      std::uint64_t cost_ = (amount);                       \
      if (fuel < cost_) {                                   \
        fuel = 0;                                           \
        trap_text = kFuelTrap.data();                       \
        goto trapped;                                       \
      }                                                     \
      fuel -= cost_;                                        \
    }                                                       \
  } while (0)

  {
    const Code* c = fn->code;
    std::uint64_t cost = c->local_slots + c->max_height + kFrameSlots;
    if (budget + cost > kStackSlots) VELTA_TRAP(kStackTrap.data());
    budget += cost;
    std::memset(fp + c->param_slots, 0, (c->local_slots - c->param_slots) * sizeof(std::uint64_t));
    sp = fp + c->local_slots;
  }

  for (;;) {
    switch (pc->op) {
      case kOpFuel:
        VELTA_CHARGE(pc->a);
        ++pc;
        continue;
      case 0x00:
        VELTA_TRAP("unreachable");
      case kOpJump:
        pc = code0 + pc->a;
        continue;
      case kOpBrUnless:
        if (static_cast<std::uint32_t>(*--sp) == 0) {
          pc = code0 + pc->a;
        } else {
          ++pc;
        }
        continue;
      case kOpBrIf:
        if (static_cast<std::uint32_t>(*--sp) == 0) {
          ++pc;
          continue;
        }
        [[fallthrough]];
      case kOpBr: {
      branch:
        std::uint32_t arity = static_cast<std::uint32_t>(pc->b >> 32);
        std::uint64_t* dst = fp + static_cast<std::uint32_t>(pc->b);
        if (arity) {
          std::uint64_t* src = sp - arity;
          if (src != dst) std::memmove(dst, src, arity * sizeof(std::uint64_t));
        }
        sp = dst + arity;
        pc = code0 + pc->a;
        continue;
      }
      case kOpBrTable: {
        std::uint32_t i = static_cast<std::uint32_t>(*--sp);
        std::uint32_t n = pc->a;
        pc += 1 + (i < n ? i : n);
        goto branch;
      }
      case kOpReturn: {
        std::uint32_t arity = pc->a;
        std::uint64_t* src = sp - arity;
        if (src != fp && arity) std::memmove(fp, src, arity * sizeof(std::uint64_t));
        sp = fp + arity;
        if (fi == frame_base) goto done;
        const Frame& f = frames[--fi];
        budget -= f.budget;
        pc = f.ret_pc;
        fp = f.fp;
        fn = f.func;
        code0 = fn->code->instrs.data();
        inst = fn->instance;
        VELTA_RELOAD_MEM();
        continue;
      }
      case 0x10:
        callee = inst->funcs[pc->a];
        goto call;
      case 0x11: {
        std::uint32_t i = static_cast<std::uint32_t>(*--sp);
        const TableInst* t = inst->tables[static_cast<std::uint32_t>(pc->b)];
        if (i >= t->elems.size()) VELTA_TRAP("undefined element");
        callee = reinterpret_cast<FuncInst*>(t->elems[i]);
        if (!callee) {
          host_error = "uninitialized element " + std::to_string(i);
          VELTA_TRAP(host_error.c_str());
        }
        if (callee->type_id != inst->type_ids[pc->a]) VELTA_TRAP("indirect call type mismatch");
        goto call;
      }
      case 0x1A:
        --sp;
        ++pc;
        continue;
      case kOpSelect: {
        std::uint32_t c = static_cast<std::uint32_t>(sp[-1]);
        sp -= 2;
        if (!c) sp[-1] = sp[0];
        ++pc;
        continue;
      }
      case 0x20:
        *sp++ = fp[pc->a];
        ++pc;
        continue;
      case 0x21:
        fp[pc->a] = *--sp;
        ++pc;
        continue;
      case 0x22:
        fp[pc->a] = sp[-1];
        ++pc;
        continue;
      case 0x23:
        *sp++ = inst->globals[pc->a]->value;
        ++pc;
        continue;
      case 0x24:
        inst->globals[pc->a]->value = *--sp;
        ++pc;
        continue;
      case 0x25: {
        TableInst* t = inst->tables[pc->a];
        std::uint32_t i = static_cast<std::uint32_t>(sp[-1]);
        if (i >= t->elems.size()) VELTA_TRAP("out of bounds table access");
        sp[-1] = t->elems[i];
        ++pc;
        continue;
      }
      case 0x26: {
        TableInst* t = inst->tables[pc->a];
        std::uint32_t i = static_cast<std::uint32_t>(sp[-2]);
        if (i >= t->elems.size()) VELTA_TRAP("out of bounds table access");
        t->elems[i] = sp[-1];
        sp -= 2;
        ++pc;
        continue;
      }

#define VELTA_LOAD(op, T, expr)                                                     \
  case op: {                                                                        \
    std::uint64_t ea = static_cast<std::uint32_t>(sp[-1]) + std::uint64_t{pc->a};   \
    if (ea + sizeof(T) > memsize) VELTA_TRAP("out of bounds memory access");        \
    T v;                                                                            \
    std::memcpy(&v, mem + ea, sizeof(T));                                           \
    sp[-1] = (expr);                                                                \
    ++pc;                                                                           \
    continue;                                                                       \
  }
      VELTA_LOAD(0x28, std::uint32_t, v)
      VELTA_LOAD(0x29, std::uint64_t, v)
      VELTA_LOAD(0x2A, std::uint32_t, v)
      VELTA_LOAD(0x2B, std::uint64_t, v)
      VELTA_LOAD(0x2C, std::int8_t, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
      VELTA_LOAD(0x2D, std::uint8_t, v)
      VELTA_LOAD(0x2E, std::int16_t, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
      VELTA_LOAD(0x2F, std::uint16_t, v)
      VELTA_LOAD(0x30, std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
      VELTA_LOAD(0x31, std::uint8_t, v)
      VELTA_LOAD(0x32, std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
      VELTA_LOAD(0x33, std::uint16_t, v)
      VELTA_LOAD(0x34, std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
      VELTA_LOAD(0x35, std::uint32_t, v)
#undef VELTA_LOAD

#define VELTA_STORE(op, T)                                                          \
  case op: {                                                                        \
    std::uint64_t ea = static_cast<std::uint32_t>(sp[-2]) + std::uint64_t{pc->a};   \
    if (ea + sizeof(T) > memsize) VELTA_TRAP("out of bounds memory access");        \
    T v = static_cast<T>(sp[-1]);                                                   \
    std::memcpy(mem + ea, &v, sizeof(T));                                           \
    sp -= 2;                                                                        \
    ++pc;                                                                           \
    continue;                                                                       \
  }
      VELTA_STORE(0x36, std::uint32_t)
      VELTA_STORE(0x37, std::uint64_t)
      VELTA_STORE(0x38, std::uint32_t)
      VELTA_STORE(0x39, std::uint64_t)
      VELTA_STORE(0x3A, std::uint8_t)
      VELTA_STORE(0x3B, std::uint16_t)
      VELTA_STORE(0x3C, std::uint8_t)
      VELTA_STORE(0x3D, std::uint16_t)
      VELTA_STORE(0x3E, std::uint32_t)
#undef VELTA_STORE

      case 0x3F:
        *sp++ = m0->pages;
        ++pc;
        continue;
      case 0x40: {
        std::uint32_t delta = static_cast<std::uint32_t>(sp[-1]);
        std::int32_t old = m0->grow(delta, s.limits.max_memory_pages);
        sp[-1] = static_cast<std::uint32_t>(old);
        VELTA_RELOAD_MEM();
        // Only pages actually added are paid for.
        if (old >= 0) VELTA_CHARGE(std::uint64_t{delta} * kFuelCosts.memory_grow_page);
        ++pc;
        continue;
      }
      case 0x41:
      case 0x42:
        *sp++ = pc->b;
        ++pc;
        continue;

#define VELTA_I32_BIN(op, expr)                                  \
  case op: {                                                     \
    std::uint32_t b = static_cast<std::uint32_t>(sp[-1]);        \
    std::uint32_t a = static_cast<std::uint32_t>(sp[-2]);        \
    (void)a;                                                     \
    (void)b;                                                     \
    --sp;                                                        \
    sp[-1] = static_cast<std::uint32_t>(expr);                   \
    ++pc;                                                        \
    continue;                                                    \
  }
#define VELTA_I64_BIN(op, expr)                                  \
  case op: {                                                     \
    std::uint64_t b = sp[-1];                                    \
    std::uint64_t a = sp[-2];                                    \
    (void)a;                                                     \
    (void)b;                                                     \
    --sp;                                                        \
    sp[-1] = static_cast<std::uint64_t>(expr);                   \
    ++pc;                                                        \
    continue;                                                    \
  }
#define VELTA_F32_BIN(op, expr)                                  \
  case op: {                                                     \
    float b = f32_of(sp[-1]);                                    \
    float a = f32_of(sp[-2]);                                    \
    --sp;                                                        \
    sp[-1] = (expr);                                             \
    ++pc;                                                        \
    continue;                                                    \
  }
#define VELTA_F64_BIN(op, expr)                                  \
  case op: {                                                     \
    double b = f64_of(sp[-1]);                                   \
    double a = f64_of(sp[-2]);                                   \
    --sp;                                                        \
    sp[-1] = (expr);                                             \
    ++pc;                                                        \
    continue;                                                    \
  }
#define VELTA_UN(op, T, get, expr)                               \
  case op: {                                                     \
    T a = get(sp[-1]);                                           \
    sp[-1] = (expr);                                             \
    ++pc;                                                        \
    continue;                                                    \
  }
#define U32(x) static_cast<std::uint32_t>(x)
#define S32(x) static_cast<std::int32_t>(static_cast<std::uint32_t>(x))
#define S64(x) static_cast<std::int64_t>(x)
#define U64(x) static_cast<std::uint64_t>(x)

      VELTA_UN(0x45, std::uint32_t, U32, a == 0)
      VELTA_I32_BIN(0x46, a == b)
      VELTA_I32_BIN(0x47, a != b)
      VELTA_I32_BIN(0x48, S32(a) < S32(b))
      VELTA_I32_BIN(0x49, a < b)
      VELTA_I32_BIN(0x4A, S32(a) > S32(b))
      VELTA_I32_BIN(0x4B, a > b)
      VELTA_I32_BIN(0x4C, S32(a) <= S32(b))
      VELTA_I32_BIN(0x4D, a <= b)
      VELTA_I32_BIN(0x4E, S32(a) >= S32(b))
      VELTA_I32_BIN(0x4F, a >= b)
      VELTA_UN(0x50, std::uint64_t, U64, U32(a == 0))
      VELTA_I64_BIN(0x51, a == b)
      VELTA_I64_BIN(0x52, a != b)
      VELTA_I64_BIN(0x53, S64(a) < S64(b))
      VELTA_I64_BIN(0x54, a < b)
      VELTA_I64_BIN(0x55, S64(a) > S64(b))
      VELTA_I64_BIN(0x56, a > b)
      VELTA_I64_BIN(0x57, S64(a) <= S64(b))
      VELTA_I64_BIN(0x58, a <= b)
      VELTA_I64_BIN(0x59, S64(a) >= S64(b))
      VELTA_I64_BIN(0x5A, a >= b)
      VELTA_F32_BIN(0x5B, U64(a == b))
      VELTA_F32_BIN(0x5C, U64(a != b))
      VELTA_F32_BIN(0x5D, U64(a < b))
      VELTA_F32_BIN(0x5E, U64(a > b))
      VELTA_F32_BIN(0x5F, U64(a <= b))
      VELTA_F32_BIN(0x60, U64(a >= b))
      VELTA_F64_BIN(0x61, U64(a == b))
      VELTA_F64_BIN(0x62, U64(a != b))
      VELTA_F64_BIN(0x63, U64(a < b))
      VELTA_F64_BIN(0x64, U64(a > b))
      VELTA_F64_BIN(0x65, U64(a <= b))
      VELTA_F64_BIN(0x66, U64(a >= b))

      VELTA_UN(0x67, std::uint32_t, U32, U32(std::countl_zero(a)))
      VELTA_UN(0x68, std::uint32_t, U32, U32(std::countr_zero(a)))
      VELTA_UN(0x69, std::uint32_t, U32, U32(std::popcount(a)))
      VELTA_I32_BIN(0x6A, a + b)
      VELTA_I32_BIN(0x6B, a - b)
      VELTA_I32_BIN(0x6C, a * b)
      case 0x6D: {
        std::int32_t b = S32(sp[-1]), a = S32(sp[-2]);
        if (b == 0) VELTA_TRAP("integer divide by zero");
        if (a == std::numeric_limits<std::int32_t>::min() && b == -1) VELTA_TRAP("integer overflow");
        --sp;
        sp[-1] = U32(a / b);
        ++pc;
        continue;
      }
      case 0x6E: {
        std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        if (b == 0) VELTA_TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        ++pc;
        continue;
      }
      case 0x6F: {
        std::int32_t b = S32(sp[-1]), a = S32(sp[-2]);
        if (b == 0) VELTA_TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : U32(a % b);
        ++pc;
        continue;
      }
      case 0x70: {
        std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        if (b == 0) VELTA_TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        ++pc;
        continue;
      }
      VELTA_I32_BIN(0x71, a & b)
      VELTA_I32_BIN(0x72, a | b)
      VELTA_I32_BIN(0x73, a ^ b)
      VELTA_I32_BIN(0x74, a << (b & 31))
      VELTA_I32_BIN(0x75, S32(a) >> (b & 31))
      VELTA_I32_BIN(0x76, a >> (b & 31))
      VELTA_I32_BIN(0x77, rotl32(a, b))
      VELTA_I32_BIN(0x78, rotr32(a, b))

      VELTA_UN(0x79, std::uint64_t, U64, U64(std::countl_zero(a)))
      VELTA_UN(0x7A, std::uint64_t, U64, U64(std::countr_zero(a)))
      VELTA_UN(0x7B, std::uint64_t, U64, U64(std::popcount(a)))
      VELTA_I64_BIN(0x7C, a + b)
      VELTA_I64_BIN(0x7D, a - b)
      VELTA_I64_BIN(0x7E, a * b)
      case 0x7F: {
        std::int64_t b = S64(sp[-1]), a = S64(sp[-2]);
        if (b == 0) VELTA_TRAP("integer divide by zero");
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) VELTA_TRAP("integer overflow");
        --sp;
        sp[-1] = U64(a / b);
        ++pc;
        continue;
      }
      case 0x80: {
        std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) VELTA_TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        ++pc;
        continue;
      }
      case 0x81: {
        std::int64_t b = S64(sp[-1]), a = S64(sp[-2]);
        if (b == 0) VELTA_TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : U64(a % b);
        ++pc;
        continue;
      }
      case 0x82: {
        std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) VELTA_TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        ++pc;
        continue;
      }
      VELTA_I64_BIN(0x83, a & b)
      VELTA_I64_BIN(0x84, a | b)
      VELTA_I64_BIN(0x85, a ^ b)
      VELTA_I64_BIN(0x86, a << (b & 63))
      VELTA_I64_BIN(0x87, S64(a) >> (b & 63))
      VELTA_I64_BIN(0x88, a >> (b & 63))
      VELTA_I64_BIN(0x89, rotl64(a, b))
      VELTA_I64_BIN(0x8A, rotr64(a, b))

      VELTA_UN(0x8B, std::uint64_t, U32, U64(a & 0x7FFFFFFFu))
      VELTA_UN(0x8C, std::uint64_t, U32, U64(a ^ 0x80000000u))
      VELTA_UN(0x8D, float, f32_of, of_f32(std::ceil(a)))
      VELTA_UN(0x8E, float, f32_of, of_f32(std::floor(a)))
      VELTA_UN(0x8F, float, f32_of, of_f32(std::trunc(a)))
      VELTA_UN(0x90, float, f32_of, of_f32(std::nearbyint(a)))
      VELTA_UN(0x91, float, f32_of, of_f32(std::sqrt(a)))
      VELTA_F32_BIN(0x92, of_f32(a + b))
      VELTA_F32_BIN(0x93, of_f32(a - b))
      VELTA_F32_BIN(0x94, of_f32(a * b))
      VELTA_F32_BIN(0x95, of_f32(a / b))
      VELTA_F32_BIN(0x96, of_f32(wasm_min(a, b)))
      VELTA_F32_BIN(0x97, of_f32(wasm_max(a, b)))
      case 0x98: {
        std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        --sp;
        sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
        ++pc;
        continue;
      }
      VELTA_UN(0x99, std::uint64_t, U64, a & 0x7FFFFFFFFFFFFFFFull)
      VELTA_UN(0x9A, std::uint64_t, U64, a ^ 0x8000000000000000ull)
      VELTA_UN(0x9B, double, f64_of, of_f64(std::ceil(a)))
      VELTA_UN(0x9C, double, f64_of, of_f64(std::floor(a)))
      VELTA_UN(0x9D, double, f64_of, of_f64(std::trunc(a)))
      VELTA_UN(0x9E, double, f64_of, of_f64(std::nearbyint(a)))
      VELTA_UN(0x9F, double, f64_of, of_f64(std::sqrt(a)))
      VELTA_F64_BIN(0xA0, of_f64(a + b))
      VELTA_F64_BIN(0xA1, of_f64(a - b))
      VELTA_F64_BIN(0xA2, of_f64(a * b))
      VELTA_F64_BIN(0xA3, of_f64(a / b))
      VELTA_F64_BIN(0xA4, of_f64(wasm_min(a, b)))
      VELTA_F64_BIN(0xA5, of_f64(wasm_max(a, b)))
      case 0xA6: {
        std::uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
        ++pc;
        continue;
      }

      VELTA_UN(0xA7, std::uint64_t, U64, U32(a))

#define VELTA_TRUNC(op, I, F, get)                                              \
  case op: {                                                                    \
    F a = get(sp[-1]);                                                          \
    if (a != a) VELTA_TRAP("invalid conversion to integer");                    \
    if (!trunc_in_range<I>(a)) VELTA_TRAP("integer overflow");                  \
    sp[-1] = sizeof(I) == 4 ? U64(U32(static_cast<I>(a))) : U64(static_cast<I>(a)); \
    ++pc;                                                                       \
    continue;                                                                   \
  }
      VELTA_TRUNC(0xA8, std::int32_t, float, f32_of)
      VELTA_TRUNC(0xA9, std::uint32_t, float, f32_of)
      VELTA_TRUNC(0xAA, std::int32_t, double, f64_of)
      VELTA_TRUNC(0xAB, std::uint32_t, double, f64_of)
      VELTA_UN(0xAC, std::uint64_t, U64, U64(S64(S32(a))))
      VELTA_UN(0xAD, std::uint64_t, U64, U64(U32(a)))
      VELTA_TRUNC(0xAE, std::int64_t, float, f32_of)
      VELTA_TRUNC(0xAF, std::uint64_t, float, f32_of)
      VELTA_TRUNC(0xB0, std::int64_t, double, f64_of)
      VELTA_TRUNC(0xB1, std::uint64_t, double, f64_of)
#undef VELTA_TRUNC
      VELTA_UN(0xB2, std::uint64_t, U64, U64(std::bit_cast<std::uint32_t>(static_cast<float>(S32(a)))))
      VELTA_UN(0xB3, std::uint64_t, U64, U64(std::bit_cast<std::uint32_t>(static_cast<float>(U32(a)))))
      VELTA_UN(0xB4, std::uint64_t, U64, U64(std::bit_cast<std::uint32_t>(static_cast<float>(S64(a)))))
      VELTA_UN(0xB5, std::uint64_t, U64, U64(std::bit_cast<std::uint32_t>(static_cast<float>(a))))
      VELTA_UN(0xB6, double, f64_of, of_f32(static_cast<float>(a)))
      VELTA_UN(0xB7, std::uint64_t, U64, std::bit_cast<std::uint64_t>(static_cast<double>(S32(a))))
      VELTA_UN(0xB8, std::uint64_t, U64, std::bit_cast<std::uint64_t>(static_cast<double>(U32(a))))
      VELTA_UN(0xB9, std::uint64_t, U64, std::bit_cast<std::uint64_t>(static_cast<double>(S64(a))))
      VELTA_UN(0xBA, std::uint64_t, U64, std::bit_cast<std::uint64_t>(static_cast<double>(a)))
      VELTA_UN(0xBB, float, f32_of, of_f64(static_cast<double>(a)))
      VELTA_UN(0xBC, std::uint64_t, U64, U32(a))
      case 0xBD:
      case 0xBE:
      case 0xBF:
        ++pc;
        continue;
      VELTA_UN(0xC0, std::uint64_t, U64, U32(static_cast<std::int32_t>(static_cast<std::int8_t>(a))))
      VELTA_UN(0xC1, std::uint64_t, U64, U32(static_cast<std::int32_t>(static_cast<std::int16_t>(a))))
      VELTA_UN(0xC2, std::uint64_t, U64, U64(S64(static_cast<std::int8_t>(a))))
      VELTA_UN(0xC3, std::uint64_t, U64, U64(S64(static_cast<std::int16_t>(a))))
      VELTA_UN(0xC4, std::uint64_t, U64, U64(S64(static_cast<std::int32_t>(a))))

      VELTA_UN(0x100, float, f32_of, U64(U32(trunc_sat<std::int32_t>(a))))
      VELTA_UN(0x101, float, f32_of, U64(U32(trunc_sat<std::uint32_t>(a))))
      VELTA_UN(0x102, double, f64_of, U64(U32(trunc_sat<std::int32_t>(a))))
      VELTA_UN(0x103, double, f64_of, U64(U32(trunc_sat<std::uint32_t>(a))))
      VELTA_UN(0x104, float, f32_of, U64(trunc_sat<std::int64_t>(a)))
      VELTA_UN(0x105, float, f32_of, U64(trunc_sat<std::uint64_t>(a)))
      VELTA_UN(0x106, double, f64_of, U64(trunc_sat<std::int64_t>(a)))
      VELTA_UN(0x107, double, f64_of, U64(trunc_sat<std::uint64_t>(a)))

      case 0xD1:
        sp[-1] = sp[-1] == 0;
        ++pc;
        continue;
      case 0xD2:
        *sp++ = reinterpret_cast<std::uintptr_t>(inst->funcs[pc->a]);
        ++pc;
        continue;

      case 0x108: {  // memory.init
        std::uint64_t n = U32(sp[-1]), src = U32(sp[-2]), dst = U32(sp[-3]);
        sp -= 3;
        VELTA_CHARGE(n * kFuelCosts.bulk_element);
        const DataSegment& seg = inst->module->datas[pc->a];
        std::uint64_t len = inst->data_dropped[pc->a] ? 0 : seg.bytes.size();
        if (src + n > len || dst + n > memsize) VELTA_TRAP("out of bounds memory access");
        if (n) std::memcpy(mem + dst, seg.bytes.data() + src, n);
        ++pc;
        continue;
      }
      case 0x109:
        inst->data_dropped[pc->a] = true;
        ++pc;
        continue;
      case 0x10A: {  // memory.copy
        std::uint64_t n = U32(sp[-1]), src = U32(sp[-2]), dst = U32(sp[-3]);
        sp -= 3;
        VELTA_CHARGE(n * kFuelCosts.bulk_element);
        if (src + n > memsize || dst + n > memsize) VELTA_TRAP("out of bounds memory access");
        if (n) std::memmove(mem + dst, mem + src, n);
        ++pc;
        continue;
      }
      case 0x10B: {  // memory.fill
        std::uint64_t n = U32(sp[-1]), dst = U32(sp[-3]);
        int val = static_cast<std::uint8_t>(sp[-2]);
        sp -= 3;
        VELTA_CHARGE(n * kFuelCosts.bulk_element);
        if (dst + n > memsize) VELTA_TRAP("out of bounds memory access");
        if (n) std::memset(mem + dst, val, n);
        ++pc;
        continue;
      }
      case 0x10C: {  // table.init
        std::uint64_t n = U32(sp[-1]), src = U32(sp[-2]), dst = U32(sp[-3]);
        sp -= 3;
        VELTA_CHARGE(n * kFuelCosts.bulk_element);
        const auto& seg = inst->elems[pc->a];
        TableInst* t = inst->tables[static_cast<std::uint32_t>(pc->b)];
        if (src + n > seg.size() || dst + n > t->elems.size()) VELTA_TRAP("out of bounds table access");
        for (std::uint64_t i = 0; i < n; ++i) t->elems[dst + i] = seg[src + i];
        ++pc;
        continue;
      }
      case 0x10D:
        inst->elems[pc->a].clear();
        inst->elems[pc->a].shrink_to_fit();
        ++pc;
        continue;
      case 0x10E: {  // table.copy
        std::uint64_t n = U32(sp[-1]), src = U32(sp[-2]), dst = U32(sp[-3]);
        sp -= 3;
        VELTA_CHARGE(n * kFuelCosts.bulk_element);
        TableInst* td = inst->tables[pc->a];
        TableInst* ts = inst->tables[static_cast<std::uint32_t>(pc->b)];
        if (src + n > ts->elems.size() || dst + n > td->elems.size()) VELTA_TRAP("out of bounds table access");
        if (n) std::memmove(td->elems.data() + dst, ts->elems.data() + src, n * sizeof(std::uint64_t));
        ++pc;
        continue;
      }
      case 0x10F: {  // table.grow
        TableInst* t = inst->tables[pc->a];
        std::uint64_t n = U32(sp[-1]);
        std::uint64_t init = sp[-2];
        --sp;
        std::uint64_t old = t->elems.size();
        std::uint64_t limit = s.limits.max_table_elements;
        if (t->max && *t->max < limit) limit = *t->max;
        if (old + n > limit) {
          sp[-1] = U32(-1);
        } else {
          t->elems.resize(old + n, init);
          sp[-1] = old;
        }
        ++pc;
        continue;
      }
      case 0x110:
        *sp++ = inst->tables[pc->a]->elems.size();
        ++pc;
        continue;
      case 0x111: {  // table.fill
        std::uint64_t n = U32(sp[-1]), val = sp[-2], dst = U32(sp[-3]);
        sp -= 3;
        VELTA_CHARGE(n * kFuelCosts.bulk_element);
        TableInst* t = inst->tables[pc->a];
        if (dst + n > t->elems.size()) VELTA_TRAP("out of bounds table access");
        for (std::uint64_t i = 0; i < n; ++i) t->elems[dst + i] = val;
        ++pc;
        continue;
      }
      default:
        VELTA_TRAP("invalid instruction");
    }
    continue;
  call: {
    if (!callee->code) {
      // A host function: arguments in place, results written over them.
      const FuncType& t = *callee->type;
      std::uint64_t* args = sp - t.params.size();
      std::uint64_t results[kMaxHostResults] = {};
      s.stack_top = sp;
      s.frame_top = fi;
      s.budget_used = budget;
      s.fuel = fuel;
      Caller caller(*s.owner, inst);
      Status st = callee->host->fn(caller, std::span<const std::uint64_t>(args, t.params.size()),
                                   std::span<std::uint64_t>(results, t.results.size()));
      fuel = s.fuel;
      if (!st) {
        host_error = std::move(st).error();
        trap_text = host_error.c_str();
        goto trapped;
      }
      std::memcpy(args, results, t.results.size() * sizeof(std::uint64_t));
      sp = args + t.results.size();
      VELTA_RELOAD_MEM();
      ++pc;
      continue;
    }
    const Code* c = callee->code;
    std::uint32_t cost = c->local_slots + c->max_height + kFrameSlots;
    if (budget + cost > kStackSlots) VELTA_TRAP(kStackTrap.data());
    budget += cost;
    frames[fi++] = Frame{pc + 1, fp, fn, cost};
    fp = sp - c->param_slots;
    std::memset(sp, 0, (c->local_slots - c->param_slots) * sizeof(std::uint64_t));
    sp = fp + c->local_slots;
    fn = callee;
    code0 = c->instrs.data();
    pc = code0;
    inst = callee->instance;
    VELTA_RELOAD_MEM();
  }
  }

done:
  s.fuel = fuel;
  s.budget_used = budget_base;
  s.frame_top = frame_base;
  return {};

trapped:
  s.fuel = fuel;
  s.budget_used = budget_base;
  s.frame_top = frame_base;
  return Err(std::string(trap_text));

#undef VELTA_TRAP
#undef VELTA_RELOAD_MEM
#undef VELTA_CHARGE
#undef VELTA_I32_BIN
#undef VELTA_I64_BIN
#undef VELTA_F32_BIN
#undef VELTA_F64_BIN
#undef VELTA_UN
#undef U32
#undef S32
#undef S64
#undef U64
}

}  // namespace

Status invoke(StoreData& s, FuncInst* func, std::vector<std::uint64_t>& values) {
  if (!s.stack) {
    s.stack = std::make_unique<std::uint64_t[]>(kStackSlots);
    s.frames = std::make_unique<Frame[]>(kMaxFrames + 1);
    s.stack_top = s.stack.get();
  }
  const FuncType& t = *func->type;
  std::uint64_t* saved_top = s.stack_top;
  std::uint64_t* base = saved_top;
  std::size_t room = static_cast<std::size_t>(s.stack.get() + kStackSlots - base);
  if (room < t.params.size() + t.results.size() + 1) return Err(std::string(kStackTrap));
  std::copy(values.begin(), values.end(), base);
  Status st;
  if (!func->code) {
    std::vector<std::uint64_t> results(t.results.size());
    s.stack_top = base + t.params.size();
    Caller caller(*s.owner, func->instance);
    st = func->host->fn(caller, std::span<const std::uint64_t>(base, t.params.size()), results);
    s.stack_top = saved_top;
    if (!st) return st;
    values = std::move(results);
    return {};
  }
  st = s.metered ? execute<true>(s, func, base) : execute<false>(s, func, base);
  s.stack_top = saved_top;
  if (!st) return st;
  values.assign(base, base + t.results.size());
  return {};
}

}  // namespace velta::wasm::detail
