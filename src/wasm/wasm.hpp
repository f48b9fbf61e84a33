#pragma once
// A WebAssembly interpreter: binary decoding with full validation, instantiation against a
// linker keyed by (module, name), and execution on a fixed-size value stack with optional
// fuel metering. Supported: the MVP with sign extension, saturating float-to-int
// conversion, multi-value, bulk memory and reference types.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velta::wasm {

enum class ValType : std::uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  V128 = 0x7B,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

// A value at the embedding boundary: the raw bits of its type (floats as their IEEE bits).
// A reference is 0 when null.
struct Value {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Value i32(std::int32_t v) { return {ValType::I32, static_cast<std::uint32_t>(v)}; }
  static Value i64(std::int64_t v) { return {ValType::I64, static_cast<std::uint64_t>(v)}; }
  static Value f32_bits(std::uint32_t v) { return {ValType::F32, v}; }
  static Value f64_bits(std::uint64_t v) { return {ValType::F64, v}; }
  std::int32_t as_i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  bool operator==(const Value&) const = default;
};

// Resource limits of one store.
struct Limits {
  std::uint32_t max_memory_pages = 65536;
  std::uint32_t max_table_elements = 0xFFFFFFFFu;
  std::uint32_t max_instances = 0xFFFFFFFFu;
};
inline constexpr Limits kSpecLimits{};
inline constexpr Limits kContractLimits{4096, 10000, 8};

// Fuel prices. They are protocol: a change is a new version.
struct FuelCosts {
  std::uint32_t version;
  std::uint64_t instruction;
  std::uint64_t memory_grow_page;
  std::uint64_t bulk_element;  // per element of memory/table fill, copy and init
};
inline constexpr FuelCosts kFuelCosts{1, 1, 1, 1};
static_assert(kFuelCosts.instruction == 1);

// The guest stack budget: value slots and call frames share it.
inline constexpr std::size_t kStackBytes = 512 * 1024;

// The trap when the fuel runs out; no other engine text contains "fuel".
inline constexpr std::string_view kFuelTrap = "all fuel consumed";
inline constexpr std::string_view kStackTrap = "call stack exhausted";

namespace detail {
struct ModuleData;
struct StoreData;
struct InstanceData;
struct FuncInst;
struct TableInst;
struct MemInst;
struct GlobalInst;
struct HostFuncDef;
}  // namespace detail

// A decoded and validated module; cheap to copy, immutable, shareable between stores.
class Module {
 public:
  struct ImportInfo {
    std::string module;
    std::string name;
    std::uint8_t kind;  // 0 function, 1 table, 2 memory, 3 global
  };
  const std::vector<ImportInfo>& imports() const;
  const detail::ModuleData& data() const { return *d_; }
  std::shared_ptr<const detail::ModuleData> data_ptr() const { return d_; }

 private:
  friend Result<Module> compile(std::span<const std::uint8_t> bytes);
  std::shared_ptr<const detail::ModuleData> d_;
};

// Decodes and validates a binary module. The error names the first fault.
Result<Module> compile(std::span<const std::uint8_t> bytes);

class Store;
class Instance;

// A linear memory as a host function sees it.
class Memory {
 public:
  explicit Memory(detail::MemInst* m) : m_(m) {}
  std::uint64_t size_bytes() const;
  // Copies are refused with "out of bounds memory access" when the range leaves the memory.
  Status read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  Status write(std::uint64_t offset, std::span<const std::uint8_t> in);

 private:
  detail::MemInst* m_;
};

// What a host function gets of its caller: the store's host data and the calling
// instance's exports.
class Caller {
 public:
  Caller(Store& store, detail::InstanceData* instance) : store_(store), instance_(instance) {}
  void* host_data() const;
  Store& store() const { return store_; }
  // The calling instance's exported memory of that name, if any.
  std::optional<Memory> memory(std::string_view export_name) const;

 private:
  Store& store_;
  detail::InstanceData* instance_;
};

// A host function reads its arguments and writes its results as raw value bits; an error is
// a trap carrying its text.
using HostFunction =
    std::function<Status(Caller&, std::span<const std::uint64_t> args, std::span<std::uint64_t> results)>;

// Something a linker can resolve an import to.
struct Extern {
  std::uint8_t kind = 0;  // 0 function, 1 table, 2 memory, 3 global
  std::shared_ptr<detail::HostFuncDef> host;
  detail::FuncInst* func = nullptr;
  detail::TableInst* table = nullptr;
  detail::MemInst* memory = nullptr;
  detail::GlobalInst* global = nullptr;
};

class Instance {
 public:
  explicit Instance(detail::InstanceData* d) : d_(d) {}
  std::optional<Extern> find_export(std::string_view name) const;
  // Every export, by name.
  std::vector<std::pair<std::string, Extern>> exports() const;
  // Parameters and results of an exported function.
  const FuncType* function_type(std::string_view name) const;
  std::optional<Value> global_value(std::string_view name) const;
  detail::InstanceData* data() const { return d_; }

 private:
  detail::InstanceData* d_;
};

class Store {
 public:
  explicit Store(Limits limits = kSpecLimits, void* host_data = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Limits& limits() const;
  void* host_data() const;

  // Switches metering on with this much fuel; off, execution is unmetered.
  void set_fuel(std::uint64_t fuel);
  bool metered() const;
  std::uint64_t fuel_remaining() const;
  std::uint64_t fuel_consumed() const;
  // Takes up to `amount` of the remaining fuel, as if instructions had burnt it; a host
  // function may call it while its guest runs.
  void consume_fuel(std::uint64_t amount);

  // Host-created objects (the test suite's host module: globals, table and memory).
  Extern new_global(Value value, bool mutable_);
  Extern new_table(ValType elem, std::uint32_t min, std::optional<std::uint32_t> max);
  Extern new_memory(std::uint32_t min, std::optional<std::uint32_t> max);

  // Calls an exported function. Arguments must match its parameter types.
  Result<std::vector<Value>> call(const Instance& instance, std::string_view name, std::span<const Value> args);

  detail::StoreData& data() { return *d_; }

 private:
  std::unique_ptr<detail::StoreData> d_;
};

class Linker {
 public:
  Linker();
  ~Linker();
  // A second definition of the same pair is refused.
  Status define_function(std::string module, std::string name, FuncType type, HostFunction fn);
  Status define(std::string module, std::string name, Extern item);
  // Every export of the instance under the module name.
  Status define_instance(std::string module, const Instance& instance);

  // Resolves the imports, allocates, runs the segment initialisers and the start function.
  // Errors: "unknown import", "incompatible import type", limits, traps.
  Result<Instance> instantiate(Store& store, const Module& module) const;

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

}  // namespace velta::wasm
