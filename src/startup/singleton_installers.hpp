#pragma once
// Installers of the process-wide service slots (util::SetOnce cells holding a shared handle),
// in their four patterns. Installation is race-free: one value wins and every caller then
// sees it.
//   install_or_reuse          the slot's handle after the call (the first one wins)
//   install_once_or_refuse    the new handle, or `refusal` when the slot was already filled
//   set_if_empty              whether this call filled the slot; a filled slot is kept silently
//   lazy_access               the slot's handle, made by `make` on first access
#include <memory>
#include <string>
#include <utility>

#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::startup {

template <class T>
using ServiceSlot = util::SetOnce<std::shared_ptr<T>>;

template <class T>
std::shared_ptr<T> install_or_reuse(ServiceSlot<T>& slot, std::shared_ptr<T> handle) {
  if (!slot.is_set()) slot.set(std::move(handle));
  return *slot.get();
}

template <class T>
Result<std::shared_ptr<T>> install_once_or_refuse(ServiceSlot<T>& slot, std::shared_ptr<T> handle,
                                                  const std::string& refusal) {
  if (slot.is_set()) return Err(refusal);
  auto kept = handle;
  if (!slot.set(std::move(handle))) return Err(refusal);
  return kept;
}

template <class T>
bool set_if_empty(ServiceSlot<T>& slot, std::shared_ptr<T> handle) {
  if (slot.is_set()) return false;
  return slot.set(std::move(handle));
}

template <class T, class Make>
std::shared_ptr<T> lazy_access(ServiceSlot<T>& slot, Make&& make) {
  if (!slot.is_set()) slot.set(std::forward<Make>(make)());
  return *slot.get();
}

}  // namespace velta::startup
