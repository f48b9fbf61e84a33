// Stores, linking and instantiation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "wasm/internal.hpp"

namespace velta::wasm {

using namespace detail;

namespace detail {

MemInst::~MemInst() { std::free(data); }

std::int32_t MemInst::grow(std::uint32_t delta, std::uint32_t limit) {
  std::uint64_t cap = std::min<std::uint64_t>(limit, max.value_or(65536));
  std::uint64_t want = std::uint64_t{pages} + delta;
  if (want > cap) return -1;
  std::int32_t old = static_cast<std::int32_t>(pages);
  if (delta == 0) return old;
  std::uint64_t bytes = want * kPageSize;
  // The first block comes zeroed from the system, which commits its pages only when touched;
  // a growth zeroes just the added part (large blocks are moved by remapping, not copying).
  std::uint8_t* grown = nullptr;
  if (!data) {
    grown = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
  } else {
    grown = static_cast<std::uint8_t*>(std::realloc(data, bytes));
    if (grown) std::memset(grown + size, 0, bytes - size);
  }
  if (!grown) return -1;
  data = grown;
  size = bytes;
  pages = static_cast<std::uint32_t>(want);
  return old;
}

std::uint32_t StoreData::intern(const FuncType& t) {
  auto key = std::make_pair(t.params, t.results);
  auto it = type_ids.find(key);
  if (it != type_ids.end()) return it->second;
  std::uint32_t id = static_cast<std::uint32_t>(type_ids.size());
  type_ids.emplace(std::move(key), id);
  return id;
}

FuncInst* StoreData::host_func(const std::shared_ptr<HostFuncDef>& def) {
  auto it = host_funcs.find(def.get());
  if (it != host_funcs.end()) return it->second;
  auto f = std::make_unique<FuncInst>();
  f->type_id = intern(def->type);
  f->type = &def->type;
  f->host = def;
  FuncInst* raw = f.get();
  funcs.push_back(std::move(f));
  host_funcs.emplace(def.get(), raw);
  return raw;
}

}  // namespace detail

namespace {

constexpr std::string_view kOutOfBounds = "out of bounds memory access";

std::uint64_t const_value(const ConstExpr& e, const InstanceData& inst) {
  switch (e.kind) {
    case ConstExpr::Value:
      return e.bits;
    case ConstExpr::GlobalGet:
      return inst.globals[e.bits]->value;
    case ConstExpr::RefFunc:
      return reinterpret_cast<std::uintptr_t>(inst.funcs[e.bits]);
    case ConstExpr::RefNull:
      return 0;
  }
  return 0;
}

bool limits_match(std::uint64_t actual_min, std::optional<std::uint32_t> actual_max, std::uint32_t min,
                  std::optional<std::uint32_t> max) {
  if (actual_min < min) return false;
  if (max) return actual_max && *actual_max <= *max;
  return true;
}

}  // namespace

// ---- Memory and Caller ----

std::uint64_t Memory::size_bytes() const { return m_->size; }

Status Memory::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > m_->size || out.size() > m_->size - offset) return Err(std::string(kOutOfBounds));
  if (!out.empty()) std::memcpy(out.data(), m_->data + offset, out.size());
  return {};
}

Status Memory::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  if (offset > m_->size || in.size() > m_->size - offset) return Err(std::string(kOutOfBounds));
  if (!in.empty()) std::memcpy(m_->data + offset, in.data(), in.size());
  return {};
}

void* Caller::host_data() const { return store_.host_data(); }

std::optional<Memory> Caller::memory(std::string_view export_name) const {
  if (!instance_) return std::nullopt;
  auto it = instance_->exports.find(export_name);
  if (it == instance_->exports.end() || it->second.kind != 2) return std::nullopt;
  return Memory(it->second.memory);
}

// ---- Instance ----

std::optional<Extern> Instance::find_export(std::string_view name) const {
  auto it = d_->exports.find(name);
  if (it == d_->exports.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Extern>> Instance::exports() const {
  return {d_->exports.begin(), d_->exports.end()};
}

const FuncType* Instance::function_type(std::string_view name) const {
  auto e = find_export(name);
  if (!e || e->kind != 0) return nullptr;
  return e->func->type;
}

std::optional<Value> Instance::global_value(std::string_view name) const {
  auto e = find_export(name);
  if (!e || e->kind != 3) return std::nullopt;
  return Value{e->global->type.type, e->global->value};
}

// ---- Store ----

Store::Store(Limits limits, void* host_data) : d_(std::make_unique<StoreData>()) {
  d_->owner = this;
  d_->limits = limits;
  d_->host_data = host_data;
}

Store::~Store() = default;

const Limits& Store::limits() const { return d_->limits; }
void* Store::host_data() const { return d_->host_data; }

void Store::set_fuel(std::uint64_t fuel) {
  d_->metered = true;
  d_->fuel = fuel;
  d_->fuel_added = fuel;
}

bool Store::metered() const { return d_->metered; }
std::uint64_t Store::fuel_remaining() const { return d_->fuel; }
std::uint64_t Store::fuel_consumed() const { return d_->metered ? d_->fuel_added - d_->fuel : 0; }
void Store::consume_fuel(std::uint64_t amount) { d_->fuel -= std::min(amount, d_->fuel); }

Extern Store::new_global(Value value, bool mutable_) {
  auto g = std::make_unique<GlobalInst>();
  g->value = value.bits;
  g->type = GlobalType{value.type, mutable_};
  Extern e;
  e.kind = 3;
  e.global = g.get();
  d_->globals.push_back(std::move(g));
  return e;
}

Extern Store::new_table(ValType elem, std::uint32_t min, std::optional<std::uint32_t> max) {
  auto t = std::make_unique<TableInst>();
  t->elem = elem;
  t->elems.assign(min, 0);
  t->max = max;
  Extern e;
  e.kind = 1;
  e.table = t.get();
  d_->tables.push_back(std::move(t));
  return e;
}

Extern Store::new_memory(std::uint32_t min, std::optional<std::uint32_t> max) {
  auto m = std::make_unique<MemInst>();
  m->max = max;
  m->grow(min, 65536);
  Extern e;
  e.kind = 2;
  e.memory = m.get();
  d_->memories.push_back(std::move(m));
  return e;
}

Result<std::vector<Value>> Store::call(const Instance& instance, std::string_view name,
                                       std::span<const Value> args) {
  auto e = instance.find_export(name);
  if (!e || e->kind != 0) return Err("unknown export " + std::string(name));
  const FuncType& t = *e->func->type;
  if (args.size() != t.params.size()) return Err(std::string("argument count mismatch"));
  std::vector<std::uint64_t> values(std::max(t.params.size(), t.results.size()));
  values.resize(t.params.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != t.params[i]) return Err(std::string("argument type mismatch"));
    values[i] = args[i].bits;
  }
  auto st = invoke(*d_, e->func, values);
  if (!st) return Err(std::move(st).error());
  std::vector<Value> out;
  out.reserve(t.results.size());
  for (std::size_t i = 0; i < t.results.size(); ++i) {
    std::uint64_t bits = values[i];
    if (t.results[i] == ValType::I32 || t.results[i] == ValType::F32) bits &= 0xFFFFFFFFu;
    out.push_back(Value{t.results[i], bits});
  }
  return out;
}

// ---- Linker ----

struct Linker::Entries {
  std::map<std::pair<std::string, std::string>, Extern, std::less<>> items;
};

Linker::Linker() : entries_(std::make_unique<Entries>()) {}
Linker::~Linker() = default;

Status Linker::define(std::string module, std::string name, Extern item) {
  std::string text = "duplicate definition of " + module + "::" + name;
  auto [it, inserted] = entries_->items.emplace(std::make_pair(std::move(module), std::move(name)), std::move(item));
  if (!inserted) return Err(std::move(text));
  return {};
}

Status Linker::define_function(std::string module, std::string name, FuncType type, HostFunction fn) {
  if (type.results.size() > 16) return Err(std::string("host function has too many results"));
  Extern e;
  e.kind = 0;
  e.host = std::make_shared<HostFuncDef>(HostFuncDef{std::move(type), std::move(fn)});
  return define(std::move(module), std::move(name), std::move(e));
}

Status Linker::define_instance(std::string module, const Instance& instance) {
  for (auto& [name, item] : instance.data()->exports) {
    auto st = define(module, name, item);
    if (!st) return st;
  }
  return {};
}

Result<Instance> Linker::instantiate(Store& store, const Module& module) const {
  StoreData& s = store.data();
  const ModuleData& m = module.data();
  if (s.instance_count >= s.limits.max_instances) return Err(std::string("instance limit reached"));

  // Resolve every import before anything is allocated.
  std::vector<const Extern*> resolved;
  for (const ImportDesc& imp : m.imports) {
    auto it = entries_->items.find(std::make_pair(imp.module, imp.name));
    if (it == entries_->items.end()) return Err("unknown import " + imp.module + "::" + imp.name);
    const Extern& e = it->second;
    bool fits = e.kind == imp.kind;
    if (fits) {
      switch (imp.kind) {
        case 0: {
          const FuncType& want = m.types[imp.type_index];
          fits = e.host ? e.host->type == want : *e.func->type == want;
          break;
        }
        case 1:
          fits = e.table->elem == imp.table.elem &&
                 limits_match(e.table->elems.size(), e.table->max, imp.table.min, imp.table.max);
          break;
        case 2:
          fits = limits_match(e.memory->pages, e.memory->max, imp.memory.min, imp.memory.max);
          break;
        case 3:
          fits = e.global->type.type == imp.global.type && e.global->type.mutable_ == imp.global.mutable_;
          break;
      }
    }
    if (!fits) return Err("incompatible import type " + imp.module + "::" + imp.name);
    resolved.push_back(&e);
  }
  for (std::size_t i = m.imported_tables; i < m.tables.size(); ++i) {
    if (m.tables[i].min > s.limits.max_table_elements) return Err(std::string("table minimum exceeds the limit"));
  }
  for (std::size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    if (m.memories[i].min > s.limits.max_memory_pages) return Err(std::string("memory minimum exceeds the limit"));
  }

  ++s.instance_count;
  auto owned = std::make_unique<InstanceData>();
  InstanceData* inst = owned.get();
  s.instances.push_back(std::move(owned));
  inst->module = std::shared_ptr<const ModuleData>(module.data_ptr());
  for (const FuncType& t : m.types) inst->type_ids.push_back(s.intern(t));

  std::size_t k = 0;
  for (const ImportDesc& imp : m.imports) {
    const Extern& e = *resolved[k++];
    switch (imp.kind) {
      case 0:
        inst->funcs.push_back(e.host ? s.host_func(e.host) : e.func);
        break;
      case 1:
        inst->tables.push_back(e.table);
        break;
      case 2:
        inst->memories.push_back(e.memory);
        break;
      case 3:
        inst->globals.push_back(e.global);
        break;
    }
  }
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    auto f = std::make_unique<FuncInst>();
    std::uint32_t ti = m.func_types[m.imported_funcs + i];
    f->type_id = inst->type_ids[ti];
    f->type = &m.types[ti];
    f->instance = inst;
    f->code = &m.codes[i];
    inst->funcs.push_back(f.get());
    s.funcs.push_back(std::move(f));
  }
  for (std::size_t i = m.imported_tables; i < m.tables.size(); ++i) {
    auto t = std::make_unique<TableInst>();
    t->elem = m.tables[i].elem;
    t->elems.assign(m.tables[i].min, 0);
    t->max = m.tables[i].max;
    inst->tables.push_back(t.get());
    s.tables.push_back(std::move(t));
  }
  for (std::size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    auto mem = std::make_unique<MemInst>();
    mem->max = m.memories[i].max;
    if (m.memories[i].min > 0 && mem->grow(m.memories[i].min, 65536) < 0) {
      return Err(std::string("memory allocation failed"));
    }
    inst->memories.push_back(mem.get());
    s.memories.push_back(std::move(mem));
  }
  for (std::size_t i = m.imported_globals; i < m.globals.size(); ++i) {
    auto g = std::make_unique<GlobalInst>();
    g->type = m.globals[i];
    g->value = const_value(m.global_inits[i - m.imported_globals], *inst);
    inst->globals.push_back(g.get());
    s.globals.push_back(std::move(g));
  }
  for (const ExportDesc& ex : m.exports) {
    Extern e;
    e.kind = ex.kind;
    switch (ex.kind) {
      case 0: e.func = inst->funcs[ex.index]; break;
      case 1: e.table = inst->tables[ex.index]; break;
      case 2: e.memory = inst->memories[ex.index]; break;
      case 3: e.global = inst->globals[ex.index]; break;
    }
    inst->exports.emplace(ex.name, e);
  }
  for (const ElemSegment& seg : m.elems) {
    std::vector<std::uint64_t> items;
    items.reserve(seg.items.size());
    for (const ConstExpr& e : seg.items) items.push_back(const_value(e, *inst));
    inst->elems.push_back(std::move(items));
  }
  inst->data_dropped.assign(m.datas.size(), false);

  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode == ElemSegment::Active) {
      std::uint64_t offset = static_cast<std::uint32_t>(const_value(seg.offset, *inst));
      TableInst* t = inst->tables[seg.table];
      const auto& items = inst->elems[i];
      if (offset + items.size() > t->elems.size()) return Err(std::string("out of bounds table access"));
      std::copy(items.begin(), items.end(), t->elems.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    if (seg.mode != ElemSegment::Passive) inst->elems[i].clear();
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& seg = m.datas[i];
    if (!seg.active) continue;
    std::uint64_t offset = static_cast<std::uint32_t>(const_value(seg.offset, *inst));
    MemInst* mem = inst->memories[seg.memory];
    if (offset + seg.bytes.size() > mem->size) return Err(std::string(kOutOfBounds));
    if (!seg.bytes.empty()) std::memcpy(mem->data + offset, seg.bytes.data(), seg.bytes.size());
    inst->data_dropped[i] = true;
  }
  if (m.start) {
    std::vector<std::uint64_t> none;
    auto st = invoke(s, inst->funcs[*m.start], none);
    if (!st) return Err(std::move(st).error());
  }
  return Instance(inst);
}

}  // namespace velta::wasm
