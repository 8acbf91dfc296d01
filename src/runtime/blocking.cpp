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

asio::any_io_executor lane_executor_for(const asio::any_io_executor& executor, int lane) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context)) {
    if (const auto& found = asio::use_service<RuntimeLink>(context).lane(lane)) return found;
  }
  Runtime& rt = Runtime::current();
  switch (lane) {
    case 1:
      return rt.database_executor();
    case 2:
      return rt.client_executor();
    default:
      return rt.blocking_executor();
  }
}

}  // namespace vn::runtime::detail
