#pragma once
// Declarative reading and writing of a record's JSON form from one table of its fields in
// declaration order.
//
// Reading accepts the object form (keys compared byte for byte, unknown keys skipped,
// "duplicate field `{}`" before the second value is read, required fields tested in
// declaration order after the closing brace) and the array form (values in declaration
// order; only trailing fields with defaults may be left off; "invalid length {}, expected
// struct X with N elements" names the position of the first missing field). Fields left
// out keep the value of a default-constructed record, which is their default.
// Writing produces the object form with every key in declaration order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velta::json {

enum class Presence : std::uint8_t {
  Required,   // object and array forms must give it
  Optional,   // an object may leave the key out; the array form must give it (null allowed)
  Defaulted,  // may be left out of an object, and off the end of an array
};

template <class Rec>
struct Field {
  std::string_view name;
  Presence presence;
  JStatus (*read)(Reader&, Rec&);
  void (*write)(Writer&, const Rec&);
};

template <class Rec, std::size_t N>
struct RecordTable {
  std::string_view name;  // "Transaction"
  std::array<Field<Rec>, N> fields;
  // The value of a key that names no field is skipped at any depth unless the record's
  // reading rules count it against the nesting limit.
  SkipDepth unknown_values = SkipDepth::Unlimited;

  std::string expectation() const { return "struct " + std::string(name); }
  std::string length_expectation() const {
    return "struct " + std::string(name) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }
};

// Reads the members of an object whose opening brace the reader has just consumed, up to
// and including the closing brace, into `rec`.
template <class Rec, std::size_t N>
JStatus read_object_members(Reader& r, const RecordTable<Rec, N>& table, Rec& rec) {
  static_assert(N <= 64, "seen marks are kept in one 64-bit word");
  std::uint64_t seen = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Err(std::move(key.error()));
    if (!key->has_value()) break;
    const std::string& k = **key;
    std::size_t i = 0;
    while (i < N && table.fields[i].name != k) ++i;
    if (i == N) {
      if (auto st = r.skip_value(table.unknown_values); !st) return st;
      continue;
    }
    if (seen & (std::uint64_t{1} << i)) return Err(r.error("duplicate field `" + k + "`"));
    if (auto st = table.fields[i].read(r, rec); !st) return st;
    seen |= std::uint64_t{1} << i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (table.fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
      return Err(r.error("missing field `" + std::string(table.fields[i].name) + "`"));
    }
  }
  return {};
}

// Reads the elements of an array whose opening bracket the reader has just consumed, up to
// and including the closing bracket.
template <class Rec, std::size_t N>
JStatus read_array_elements(Reader& r, const RecordTable<Rec, N>& table, Rec& rec) {
  bool ended = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!ended) {
      auto more = r.next_element();
      if (!more) return Err(std::move(more.error()));
      ended = !*more;
    }
    if (ended) {
      if (table.fields[i].presence != Presence::Defaulted) {
        return Err(r.error(invalid_length_message(i, table.length_expectation())));
      }
      continue;
    }
    if (auto st = table.fields[i].read(r, rec); !st) return st;
  }
  if (!ended) return r.end_array();
  return {};
}

// Reads one record in the object or the array form at the reader's position.
template <class Rec, std::size_t N>
JResult<Rec> read_record(Reader& r, const RecordTable<Rec, N>& table) {
  auto kind = r.peek();
  if (!kind) return Err(std::move(kind.error()));
  Rec rec{};
  if (*kind == Kind::Object) {
    if (auto st = r.enter_object(table.expectation()); !st) return Err(std::move(st.error()));
    if (auto st = read_object_members(r, table, rec); !st) return Err(std::move(st.error()));
    return rec;
  }
  if (*kind == Kind::Array) {
    if (auto st = r.enter_array(table.expectation()); !st) return Err(std::move(st.error()));
    if (auto st = read_array_elements(r, table, rec); !st) return Err(std::move(st.error()));
    return rec;
  }
  return Err(r.invalid_type(table.expectation()));
}

template <class Rec, std::size_t N>
void write_record(Writer& w, const RecordTable<Rec, N>& table, const Rec& rec) {
  w.begin_object();
  for (const auto& f : table.fields) {
    w.key(f.name);
    f.write(w, rec);
  }
  w.end_object();
}

}  // namespace velta::json
