#include "util/shutdown_gate.hpp"

namespace velta::util {

ShutdownGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave();
}

std::optional<ShutdownGate::Pass> ShutdownGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  ++held_;
  return std::optional<Pass>(std::in_place, *this);
}

bool ShutdownGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ShutdownGate::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  return idle_.wait_for(lock, limit, [this] { return held_ == 0; });
}

void ShutdownGate::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

void ShutdownGate::leave() {
  std::lock_guard lock(mutex_);
  if (--held_ == 0) idle_.notify_all();
}

ShutdownGate& node_shutdown_gate() {
  static ShutdownGate gate;
  return gate;
}

}  // namespace velta::util
