#include "runtime/blocking.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "runtime/runtime.h"

namespace vn::runtime::detail {

asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context)) {
    if (const auto& blocking = asio::use_service<RuntimeLink>(context).blocking()) return blocking;
  }
  return Runtime::current().blocking_executor();
}

}  // namespace vn::runtime::detail
