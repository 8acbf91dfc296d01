/*
 * Finds the lane for a blocking call, asking has_service first because use_service would add an
 * empty link to a foreign context; a missing or unset lane falls back to the current runtime's.
 */
#include "runtime/blocking.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "runtime/runtime.h"

namespace vn::runtime::detail {

LaneCall lane_call_for(const asio::any_io_executor& executor, int lane) {
  auto& context = asio::query(executor, asio::execution::context);
  const RuntimeLink* link = nullptr;
  if (asio::has_service<RuntimeLink>(context)) link = &asio::use_service<RuntimeLink>(context);
  if (link == nullptr || !link->lane(lane))
    link = &asio::use_service<RuntimeLink>(Runtime::current().context());
  return LaneCall{link->lane(lane), link->enter(lane)};
}

}  // namespace vn::runtime::detail
