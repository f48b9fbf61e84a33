#include "runtime/liveness.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace velta::runtime::detail {
namespace {

// One per execution context; shut down before the context's scheduler drops its handlers (a
// strand service made later drops its own first: the runtime marks a context dead before
// tearing it down).
class LivenessService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LivenessService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), liveness_(std::make_shared<ContextLiveness>()) {}

  std::shared_ptr<ContextLiveness> liveness() const { return liveness_; }

 private:
  void shutdown() override { liveness_->mark_dead(); }

  std::shared_ptr<ContextLiveness> liveness_;
};

}  // namespace

std::shared_ptr<ContextLiveness> liveness_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<LivenessService>(ctx).liveness();
}

}  // namespace velta::runtime::detail
