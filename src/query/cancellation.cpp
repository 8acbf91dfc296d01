#include "query/cancellation.h"

#include <algorithm>

namespace vn::query {

runtime::CancellationToken QueryCancellationRegistry::register_run(std::string_view datasource_id) {
  runtime::CancellationToken token;
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  if (it == runs_.end())
    it = runs_.emplace(std::string(datasource_id), std::vector<runtime::CancellationToken>{}).first;
  it->second.push_back(token);
  return token;
}

void QueryCancellationRegistry::unregister_run(std::string_view datasource_id,
                                               const runtime::CancellationToken& token) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  if (it == runs_.end()) return;
  auto& tokens = it->second;
  auto found = std::find(tokens.begin(), tokens.end(), token);
  if (found == tokens.end()) return;
  tokens.erase(found);
  if (tokens.empty()) runs_.erase(it);
}

std::optional<runtime::CancellationToken> QueryCancellationRegistry::newest_run(
    std::string_view datasource_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second.back();
}

std::size_t QueryCancellationRegistry::run_count(std::string_view datasource_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  return it == runs_.end() ? 0 : it->second.size();
}

std::size_t QueryCancellationRegistry::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

QueryCancellationRegistry& query_cancellations() {
  static QueryCancellationRegistry registry;
  return registry;
}

namespace detail {

asio::awaitable<void> stop_side(runtime::CancellationToken token, std::shared_ptr<RunStop> stop) {
  bool aborted = false;
  try {
    co_await token.cancelled();
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  stop->fire();
  if (aborted) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace detail

}  // namespace vn::query
