#pragma once
// The line between a running node and one that is shutting down. Work that must not begin once
// the shutdown has begun (block production, the node's own votes) runs under a pass; closing the
// gate refuses new passes and waits for the ones held, so after close() returns nothing of that
// work is still going and none starts again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace velta::util {

class ShutdownGate {
 public:
  // Held while one piece of work runs; movable, released on destruction.
  class Pass {
   public:
    explicit Pass(ShutdownGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    ShutdownGate* gate_;
  };

  // A pass, or none once the gate is closed. Passes do not nest: a holder that asks again
  // while close() waits gets none.
  std::optional<Pass> enter();
  bool closed() const;
  // Refuses new passes, then waits up to `limit` for the held ones; false when some are still
  // held at the limit.
  bool close(std::chrono::milliseconds limit);
  // Opens the gate again (a process that starts over, and tests).
  void reopen();

 private:
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::size_t held_ = 0;
};

// The node's gate, closed by the graceful shutdown before its first step is announced.
ShutdownGate& node_shutdown_gate();

}  // namespace velta::util
