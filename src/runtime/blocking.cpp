#include "runtime/blocking.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "runtime/runtime.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vn::runtime {

const ClientLimit& ClientLimit::for_kind(std::string_view kind) {
  static std::mutex mutex;
  static auto* limits = new std::map<std::string, std::unique_ptr<ClientLimit>, std::less<>>();
  std::lock_guard lock(mutex);
  auto it = limits->find(kind);
  if (it == limits->end()) {
    it = limits->emplace(std::string(kind), std::make_unique<ClientLimit>(kDefaultCalls)).first;
  }
  return *it->second;
}

}  // namespace vn::runtime

namespace vn::runtime::detail {

LaneCall lane_call_for(const asio::any_io_executor& executor, int lane) {
  auto& context = asio::query(executor, asio::execution::context);
  const RuntimeLink* link = nullptr;
  if (asio::has_service<RuntimeLink>(context)) link = &asio::use_service<RuntimeLink>(context);
  if (link == nullptr || !link->lane(lane)) link = &asio::use_service<RuntimeLink>(Runtime::current().context());
  return LaneCall{link->lane(lane), link->enter(lane)};
}

}  // namespace vn::runtime::detail
