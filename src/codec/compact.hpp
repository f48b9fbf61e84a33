#pragma once
// Compact binary encoding: records as their members in declaration order, no names, tags
// or version. Little-endian fixed-width integers (never variable-length), 8-byte lengths
// and counts, enumerations as a 4-byte variant index, options as one tag byte.
//
// A record opts in with one field list, found by argument-dependent lookup, that drives
// measuring, writing and reading alike:
//
//   template <class V, codec::RecordOf<Point> T>
//   void compact_fields(V& v, T& p) { v(p.x, p.y, p.label); }
//
// A plain enumeration opts in with `constexpr std::uint32_t compact_variant_count(E)`;
// its enumerators must be 0, 1, ... in declaration order.
//
// Decoding never trusts a length or count: every length is compared with the bytes that
// remain (in 64-bit arithmetic) before anything is allocated, lists reserve at most
// 1 MiB worth of elements up front, nothing recurses on input data, and no exception
// leaves a decode call.

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/utf8.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::codec {

static_assert(std::endian::native == std::endian::little, "the compact codec assumes a little-endian host");

enum class CompactOptions { Plain, Network };

// Largest encoding that CompactOptions::Network produces.
inline constexpr std::uint64_t kNetworkSizeLimit = 10'000'000;
// Most memory a list reserves before its elements arrive.
inline constexpr std::uint64_t kReserveCapBytes = 1'048'576;

enum class CompactErrorKind { EndOfInput, Utf8, Bool, Tag, VariantIndex, Custom, SizeLimit, TrailingBytes };

struct CompactError {
  CompactErrorKind kind = CompactErrorKind::Custom;
  std::string message;

  // Input ended inside a fixed-width item.
  static CompactError end_of_input() { return {CompactErrorKind::EndOfInput, "io error: unexpected end of file"}; }
  // A text or byte string is longer than the bytes that remain.
  static CompactError length_beyond_input() { return {CompactErrorKind::EndOfInput, "io error: "}; }
  static CompactError utf8(const Utf8Fault& f) {
    return {CompactErrorKind::Utf8, "string is not valid utf8: " + f.describe()};
  }
  static CompactError bad_bool(std::uint8_t b) {
    return {CompactErrorKind::Bool, "invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b)};
  }
  static CompactError bad_tag(std::uint8_t t) {
    return {CompactErrorKind::Tag, "tag for enum is not valid, found " + std::to_string(t)};
  }
  static CompactError bad_variant(std::uint64_t index, std::uint64_t count) {
    return {CompactErrorKind::VariantIndex, "invalid value: integer `" + std::to_string(index) +
                                                "`, expected variant index 0 <= i < " + std::to_string(count)};
  }
  static CompactError custom(std::string text) { return {CompactErrorKind::Custom, std::move(text)}; }
  static CompactError size_limit() { return {CompactErrorKind::SizeLimit, "the size limit has been reached"}; }
  static CompactError trailing_bytes() {
    return {CompactErrorKind::TrailingBytes, "Slice had bytes remaining after deserialization"};
  }
  static CompactError out_of_memory() { return {CompactErrorKind::Custom, "memory allocation failed"}; }
};

template <class T>
using CompactResult = Result<T, CompactError>;

// ---------------------------------------------------------------------------------------
// Measuring, writing, reading.

class SizeCounter {
 public:
  explicit SizeCounter(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) : limit_(limit) {}
  void add(std::uint64_t n) noexcept {
    if (over_) return;
    if (n > limit_ - total_) {
      over_ = true;
      return;
    }
    total_ += n;
  }
  // Adds count * each, refusing overflow.
  void add_times(std::uint64_t count, std::uint64_t each) noexcept {
    if (each != 0 && count > (limit_ - total_) / each) {
      over_ = true;
      return;
    }
    add(count * each);
  }
  bool over() const noexcept { return over_; }
  std::uint64_t total() const noexcept { return total_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  bool over_ = false;
};

// Writes into memory that the caller sized with a SizeCounter beforehand.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) noexcept : p_(out) {}
  void put(const void* src, std::size_t n) noexcept {
    if (n != 0) std::memcpy(p_, src, n);
    p_ += n;
  }
  void put_u8(std::uint8_t b) noexcept { *p_++ = b; }
  template <class I>
  void put_le(I v) noexcept {
    put(&v, sizeof(I));
  }
  std::uint8_t* position() const noexcept { return p_; }

 private:
  std::uint8_t* p_;
};

class Reader;
template <class T>
struct Codec;

namespace detail {
template <class T>
void read_value(Reader& r, T& v);
}

// A cursor over borrowed input. The first failure sticks; later reads do nothing.
class Reader {
 public:
  explicit Reader(ByteView in) noexcept : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  bool ok() const noexcept { return !err_.has_value(); }
  const CompactError& error() const& { return *err_; }
  CompactError take_error() { return std::move(*err_); }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  std::size_t consumed() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  void fail(CompactError e) {
    if (!err_) err_ = std::move(e);
  }

  // Reads one value at the cursor. On failure the error is kept and the value is left
  // in an unspecified but valid state.
  template <class T>
  void read(T& v) noexcept {
    if (!ok()) return;
    try {
      detail::read_value(*this, v);
    } catch (const std::bad_alloc&) {
      fail(CompactError::out_of_memory());
    } catch (const std::exception& e) {
      fail(CompactError::custom(e.what()));
    } catch (...) {
      fail(CompactError::custom("unknown failure while decoding"));
    }
  }

  // The next n bytes, or nullptr (with the end-of-input error) when fewer remain.
  const std::uint8_t* take(std::size_t n) {
    if (!ok()) return nullptr;
    if (remaining() < n) {
      fail(CompactError::end_of_input());
      return nullptr;
    }
    const std::uint8_t* q = p_;
    p_ += n;
    return q;
  }

  template <class I>
  bool take_le(I& out) {
    const std::uint8_t* q = take(sizeof(I));
    if (q == nullptr) return false;
    std::memcpy(&out, q, sizeof(I));
    return true;
  }

  // The 8-byte length of a text or byte string, checked against what remains.
  bool take_length(std::uint64_t& n) {
    if (!take_le(n)) return false;
    if (n > remaining()) {
      fail(CompactError::length_beyond_input());
      return false;
    }
    return true;
  }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::optional<CompactError> err_;
};

// ---------------------------------------------------------------------------------------
// Record and enumeration hooks.

template <class T, class R>
concept RecordOf = std::same_as<std::remove_const_t<T>, R>;

// Wrappers that give a member another byte form than its type would (see below) derive
// from this and implement size/write/read themselves.
struct FieldAdapter {};
template <class T>
concept Adapter = std::derived_from<std::remove_cvref_t<T>, FieldAdapter>;

namespace detail {
template <class T>
void size_value(SizeCounter& c, const T& v);
template <class T>
void write_value(Writer& w, const T& v);

struct SizeVisitor {
  SizeCounter& c;
  template <class... F>
  void operator()(const F&... f) {
    (size_value(c, f), ...);
  }
};
struct WriteVisitor {
  Writer& w;
  template <class... F>
  void operator()(const F&... f) {
    (write_value(w, f), ...);
  }
};
struct ReadVisitor {
  Reader& r;
  template <class... F>
  void operator()(F&&... f) {
    (read_one(std::forward<F>(f)), ...);
  }
  template <class F>
  void read_one(F&& f) {
    if (!r.ok()) return;
    if constexpr (Adapter<F>) {
      f.read(r);
    } else {
      read_value(r, f);
    }
  }
};
}  // namespace detail

template <class T>
concept CompactRecord = !Adapter<T> && requires(detail::SizeVisitor& v, const T& t) { compact_fields(v, t); };

template <class T>
concept CompactEnum = std::is_enum_v<T> && requires(T e) {
  { compact_variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

// ---------------------------------------------------------------------------------------
// Codecs per type. `fixed` is the encoded size when every value of the type has the same
// size, else 0.

template <class T>
concept PlainInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                       !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <PlainInteger T>
struct Codec<T> {
  static constexpr std::uint64_t fixed = sizeof(T);
  static void size(SizeCounter& c, const T&) { c.add(sizeof(T)); }
  static void write(Writer& w, const T& v) { w.put_le(v); }
  static void read(Reader& r, T& v) { r.take_le(v); }
};

template <>
struct Codec<u128> {
  static constexpr std::uint64_t fixed = 16;
  static void size(SizeCounter& c, const u128&) { c.add(16); }
  static void write(Writer& w, const u128& v) {
    w.put_le(static_cast<std::uint64_t>(v));
    w.put_le(static_cast<std::uint64_t>(v >> 64));
  }
  static void read(Reader& r, u128& v) {
    std::uint64_t lo = 0, hi = 0;
    if (r.take_le(lo) && r.take_le(hi)) v = (static_cast<u128>(hi) << 64) | lo;
  }
};

// IEEE-754 binary64, the 8 bytes of the value little-endian.
template <>
struct Codec<double> {
  static constexpr std::uint64_t fixed = 8;
  static void size(SizeCounter& c, const double&) { c.add(8); }
  static void write(Writer& w, const double& v) { w.put_le(std::bit_cast<std::uint64_t>(v)); }
  static void read(Reader& r, double& v) {
    std::uint64_t bits = 0;
    if (r.take_le(bits)) v = std::bit_cast<double>(bits);
  }
};

template <>
struct Codec<bool> {
  static constexpr std::uint64_t fixed = 1;
  static void size(SizeCounter& c, const bool&) { c.add(1); }
  static void write(Writer& w, const bool& v) { w.put_u8(v ? 1 : 0); }
  static void read(Reader& r, bool& v) {
    const std::uint8_t* q = r.take(1);
    if (q == nullptr) return;
    if (*q > 1) return r.fail(CompactError::bad_bool(*q));
    v = *q == 1;
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const std::string& s) {
    c.add(8);
    c.add(s.size());
  }
  static void write(Writer& w, const std::string& s) {
    w.put_le(static_cast<std::uint64_t>(s.size()));
    w.put(s.data(), s.size());
  }
  static void read(Reader& r, std::string& s) {
    std::uint64_t n = 0;
    if (!r.take_length(n)) return;
    const std::uint8_t* q = r.take(static_cast<std::size_t>(n));
    if (auto fault = find_utf8_fault(q, static_cast<std::size_t>(n))) return r.fail(CompactError::utf8(*fault));
    if (n == 0) return s.clear();
    s.assign(reinterpret_cast<const char*>(q), static_cast<std::size_t>(n));
  }
};

template <class E>
  requires CompactEnum<E>
struct Codec<E> {
  static constexpr std::uint64_t fixed = 4;
  static void size(SizeCounter& c, const E&) { c.add(4); }
  static void write(Writer& w, const E& e) { w.put_le(static_cast<std::uint32_t>(e)); }
  static void read(Reader& r, E& e) {
    std::uint32_t index = 0;
    if (!r.take_le(index)) return;
    const std::uint32_t count = compact_variant_count(E{});
    if (index >= count) return r.fail(CompactError::bad_variant(index, count));
    e = static_cast<E>(index);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const std::optional<T>& o) {
    c.add(1);
    if (o) detail::size_value(c, *o);
  }
  static void write(Writer& w, const std::optional<T>& o) {
    w.put_u8(o ? 1 : 0);
    if (o) detail::write_value(w, *o);
  }
  static void read(Reader& r, std::optional<T>& o) {
    const std::uint8_t* q = r.take(1);
    if (q == nullptr) return;
    if (*q > 1) return r.fail(CompactError::bad_tag(*q));
    if (*q == 0) {
      o.reset();
      return;
    }
    o.emplace();
    detail::read_value(r, *o);
  }
};

// A list of bytes. Read byte by byte it can only fail at the end of the input, so a
// count beyond the input fails at once with that same error.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const std::vector<std::uint8_t>& v) {
    c.add(8);
    c.add(v.size());
  }
  static void write(Writer& w, const std::vector<std::uint8_t>& v) {
    w.put_le(static_cast<std::uint64_t>(v.size()));
    w.put(v.data(), v.size());
  }
  static void read(Reader& r, std::vector<std::uint8_t>& v) {
    std::uint64_t n = 0;
    if (!r.take_le(n)) return;
    if (n > r.remaining()) return r.fail(CompactError::end_of_input());
    const std::uint8_t* q = r.take(static_cast<std::size_t>(n));
    v.assign(q, q + n);
  }
};

namespace detail {
template <class T>
std::size_t reserve_hint(std::uint64_t count) {
  constexpr std::uint64_t cap = kReserveCapBytes / (sizeof(T) == 0 ? 1 : sizeof(T));
  return static_cast<std::size_t>(count < cap ? count : cap);
}

template <class T>
void size_elements(SizeCounter& c, std::uint64_t count, const auto& container) {
  if constexpr (Codec<T>::fixed != 0) {
    c.add_times(count, Codec<T>::fixed);
  } else {
    for (const auto& e : container) {
      if (c.over()) return;
      size_value(c, e);
    }
  }
}
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const std::vector<T>& v) {
    c.add(8);
    detail::size_elements<T>(c, v.size(), v);
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.put_le(static_cast<std::uint64_t>(v.size()));
    for (const auto& e : v) detail::write_value(w, e);
  }
  static void read(Reader& r, std::vector<T>& v) {
    std::uint64_t n = 0;
    if (!r.take_le(n)) return;
    v.clear();
    // No more elements than the remaining input can hold are reserved either.
    constexpr std::uint64_t min_encoded = Codec<T>::fixed != 0 ? Codec<T>::fixed : 1;
    v.reserve(detail::reserve_hint<T>(std::min<std::uint64_t>(n, r.remaining() / min_encoded)));
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      v.emplace_back();
      detail::read_value(r, v.back());
    }
  }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static constexpr std::uint64_t fixed = N;
  static void size(SizeCounter& c, const std::array<std::uint8_t, N>&) { c.add(N); }
  static void write(Writer& w, const std::array<std::uint8_t, N>& a) { w.put(a.data(), N); }
  static void read(Reader& r, std::array<std::uint8_t, N>& a) {
    if (const std::uint8_t* q = r.take(N)) std::memcpy(a.data(), q, N);
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr std::uint64_t fixed = Codec<T>::fixed * N;
  static void size(SizeCounter& c, const std::array<T, N>& a) { detail::size_elements<T>(c, N, a); }
  static void write(Writer& w, const std::array<T, N>& a) {
    for (const auto& e : a) detail::write_value(w, e);
  }
  static void read(Reader& r, std::array<T, N>& a) {
    for (auto& e : a) {
      if (!r.ok()) return;
      detail::read_value(r, e);
    }
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::uint64_t fixed =
      Codec<A>::fixed != 0 && Codec<B>::fixed != 0 ? Codec<A>::fixed + Codec<B>::fixed : 0;
  static void size(SizeCounter& c, const std::pair<A, B>& p) {
    detail::size_value(c, p.first);
    detail::size_value(c, p.second);
  }
  static void write(Writer& w, const std::pair<A, B>& p) {
    detail::write_value(w, p.first);
    detail::write_value(w, p.second);
  }
  static void read(Reader& r, std::pair<A, B>& p) {
    detail::read_value(r, p.first);
    if (r.ok()) detail::read_value(r, p.second);
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::uint64_t fixed = ((Codec<Ts>::fixed != 0) && ...) ? (Codec<Ts>::fixed + ... + 0) : 0;
  static void size(SizeCounter& c, const std::tuple<Ts...>& t) {
    std::apply([&](const auto&... e) { (detail::size_value(c, e), ...); }, t);
  }
  static void write(Writer& w, const std::tuple<Ts...>& t) {
    std::apply([&](const auto&... e) { (detail::write_value(w, e), ...); }, t);
  }
  static void read(Reader& r, std::tuple<Ts...>& t) {
    std::apply([&](auto&... e) { ((r.ok() ? detail::read_value(r, e) : void()), ...); }, t);
  }
};

// Maps and sets are ordered containers, so equal values encode to equal bytes. Reading
// accepts entries in any order; a repeated key keeps its last value.
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const std::map<K, V, C, A>& m) {
    c.add(8);
    for (const auto& [k, v] : m) {
      if (c.over()) return;
      detail::size_value(c, k);
      detail::size_value(c, v);
    }
  }
  static void write(Writer& w, const std::map<K, V, C, A>& m) {
    w.put_le(static_cast<std::uint64_t>(m.size()));
    for (const auto& [k, v] : m) {
      detail::write_value(w, k);
      detail::write_value(w, v);
    }
  }
  static void read(Reader& r, std::map<K, V, C, A>& m) {
    std::uint64_t n = 0;
    if (!r.take_le(n)) return;
    m.clear();
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      K k{};
      V v{};
      detail::read_value(r, k);
      if (!r.ok()) return;
      detail::read_value(r, v);
      if (!r.ok()) return;
      m.insert_or_assign(std::move(k), std::move(v));
    }
  }
};

template <class K, class C, class A>
struct Codec<std::set<K, C, A>> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const std::set<K, C, A>& s) {
    c.add(8);
    detail::size_elements<K>(c, s.size(), s);
  }
  static void write(Writer& w, const std::set<K, C, A>& s) {
    w.put_le(static_cast<std::uint64_t>(s.size()));
    for (const auto& k : s) detail::write_value(w, k);
  }
  static void read(Reader& r, std::set<K, C, A>& s) {
    std::uint64_t n = 0;
    if (!r.take_le(n)) return;
    s.clear();
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      K k{};
      detail::read_value(r, k);
      if (r.ok()) s.insert(std::move(k));
    }
  }
};

// A variant without content.
template <>
struct Codec<std::monostate> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter&, const std::monostate&) {}
  static void write(Writer&, const std::monostate&) {}
  static void read(Reader&, std::monostate&) {}
};

// An enumeration with content: the 4-byte variant index, then the alternative's value.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const V& v) {
    c.add(4);
    std::visit([&](const auto& alt) { detail::size_value(c, alt); }, v);
  }
  static void write(Writer& w, const V& v) {
    w.put_le(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { detail::write_value(w, alt); }, v);
  }
  static void read(Reader& r, V& v) {
    std::uint32_t index = 0;
    if (!r.take_le(index)) return;
    if (index >= sizeof...(Ts)) return r.fail(CompactError::bad_variant(index, sizeof...(Ts)));
    read_alternative(r, v, index, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static void read_alternative(Reader& r, V& v, std::uint32_t index, std::index_sequence<I...>) {
    using Fn = void (*)(Reader&, V&);
    static constexpr Fn table[] = {+[](Reader& rr, V& vv) { detail::read_value(rr, vv.template emplace<I>()); }...};
    table[index](r, v);
  }
};

template <class T>
  requires CompactRecord<T>
struct Codec<T> {
  static constexpr std::uint64_t fixed = 0;
  static void size(SizeCounter& c, const T& t) {
    detail::SizeVisitor v{c};
    compact_fields(v, t);
  }
  static void write(Writer& w, const T& t) {
    detail::WriteVisitor v{w};
    compact_fields(v, t);
  }
  static void read(Reader& r, T& t) {
    detail::ReadVisitor v{r};
    compact_fields(v, t);
  }
};

namespace detail {
template <class T>
void size_value(SizeCounter& c, const T& v) {
  if constexpr (Adapter<T>) {
    v.size(c);
  } else {
    Codec<T>::size(c, v);
  }
}
template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (Adapter<T>) {
    v.write(w);
  } else {
    Codec<T>::write(w, v);
  }
}
template <class T>
void read_value(Reader& r, T& v) {
  Codec<T>::read(r, v);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Member adapters for byte forms that the member's type alone does not decide.

// A fixed-size byte array carried as a counted byte string whose count must be N; any
// other count fails with `wrong_length` after the bytes have been read.
template <std::size_t N, class A>
struct CountedArray : FieldAdapter {
  A* a;
  const char* wrong_length;
  void size(SizeCounter& c) const { c.add(8 + N); }
  void write(Writer& w) const {
    w.put_le(static_cast<std::uint64_t>(N));
    w.put(a->data(), N);
  }
  void read(Reader& r) const {
    std::vector<std::uint8_t> bytes;
    detail::read_value(r, bytes);
    if (!r.ok()) return;
    if (bytes.size() != N) return r.fail(CompactError::custom(wrong_length));
    std::memcpy(a->data(), bytes.data(), N);
  }
};
template <std::size_t N, class A>
  requires(std::tuple_size_v<std::remove_const_t<A>> == N)
CountedArray<N, A> counted_array(A& a, const char* wrong_length) {
  return {{}, &a, wrong_length};
}

// ---------------------------------------------------------------------------------------
// IP socket address: variant 0 = IPv4 (4 address bytes), 1 = IPv6 (16 address bytes),
// then the port.

struct SocketAddress {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};
template <class V, RecordOf<SocketAddress> T>
void compact_fields(V& v, T& s) {
  v(s.ip, s.port);
}

// ---------------------------------------------------------------------------------------
// Entry points.

template <class T>
CompactResult<std::uint64_t> compact_size(const T& value, CompactOptions options = CompactOptions::Plain) {
  SizeCounter c(options == CompactOptions::Network ? kNetworkSizeLimit
                                                   : std::numeric_limits<std::uint64_t>::max());
  detail::size_value(c, value);
  if (c.over()) return Err(CompactError::size_limit());
  return c.total();
}

// Appends the encoding of `value` to `out`, growing it exactly once.
template <class T>
Result<void, CompactError> compact_append(Bytes& out, const T& value, CompactOptions options = CompactOptions::Plain) {
  auto n = compact_size(value, options);
  if (!n) return Err(std::move(n).error());
  const std::size_t at = out.size();
  try {
    out.resize(at + static_cast<std::size_t>(*n));
  } catch (const std::exception&) {
    return Err(CompactError::out_of_memory());
  }
  Writer w(out.data() + at);
  detail::write_value(w, value);
  return {};
}

template <class T>
CompactResult<Bytes> compact_encode(const T& value, CompactOptions options = CompactOptions::Plain) {
  Bytes out;
  if (auto st = compact_append(out, value, options); !st) return Err(std::move(st).error());
  return out;
}

// Reads one value from the start of `bytes`; bytes after it are ignored. Decoding is the
// same under both option sets.
template <class T>
CompactResult<T> compact_decode(ByteView bytes, CompactOptions = CompactOptions::Plain) noexcept {
  try {
    Reader r(bytes);
    T value{};
    r.read(value);
    if (!r.ok()) return Err(r.take_error());
    return value;
  } catch (const std::exception&) {
    return Err(CompactError::out_of_memory());
  }
}

// As compact_decode, and then fails when any byte is left over.
template <class T>
CompactResult<T> compact_decode_strict(ByteView bytes) noexcept {
  try {
    Reader r(bytes);
    T value{};
    r.read(value);
    if (!r.ok()) return Err(r.take_error());
    if (r.remaining() != 0) return Err(CompactError::trailing_bytes());
    return value;
  } catch (const std::exception&) {
    return Err(CompactError::out_of_memory());
  }
}

}  // namespace velta::codec

// Instantiates the entry points of a record once: VELTA_COMPACT_EXTERN(T) in the record's
// header (after its field list) keeps every includer from compiling them again, and
// VELTA_COMPACT_INSTANTIATE(T) in one source file of the record compiles them there.
#define VELTA_COMPACT_ENTRY_POINTS_(prefix, T)                                                     \
  namespace velta::codec {                                                                          \
  prefix CompactResult<std::uint64_t> compact_size<T>(const T&, CompactOptions);                    \
  prefix Result<void, CompactError> compact_append<T>(Bytes&, const T&, CompactOptions);            \
  prefix CompactResult<Bytes> compact_encode<T>(const T&, CompactOptions);                          \
  prefix CompactResult<T> compact_decode<T>(ByteView, CompactOptions) noexcept;                     \
  prefix CompactResult<T> compact_decode_strict<T>(ByteView) noexcept;                              \
  }
#define VELTA_COMPACT_EXTERN(T) VELTA_COMPACT_ENTRY_POINTS_(extern template, T)
#define VELTA_COMPACT_INSTANTIATE(T) VELTA_COMPACT_ENTRY_POINTS_(template, T)
