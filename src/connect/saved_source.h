#pragma once

// The saved settings of one data source of a given kind, as the commands that connect for
// every call read them (Oracle, Dameng), and the frame in which their blocking client work runs.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "registry/context.h"
#include "runtime/blocking.h"

namespace vn::connect {

inline constexpr std::string_view kInvalidPortText = "端口号无效";

struct SavedSource {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;  // empty when not stored
  std::string password;  // opened; empty when not stored
  std::optional<std::string> database;
  std::optional<std::string> params;
};

// The row of `id` whose type is exactly `kind`. "Failed to get datasource: {}" when the local
// database fails (or the saved password cannot be opened), `not_found_text` when there is no
// such row, "端口号无效" for a stored port outside 1..65535 (never cut to its low 16 bits).
asio::awaitable<Result<SavedSource>> load_saved_source(registry::Context ctx, std::string id,
                                                       std::string kind, std::string not_found_text);

// Runs `fn` (a blocking client call answering a Result) on the client lane under `limit` with its
// stop; a call that ends by throwing answers `failure_text` with the description in its "{}".
// A cancellation of the caller is not a failure of the call: it propagates.
template <class F, class S = runtime::detail::NoStop>
auto run_blocking_frame(const runtime::ClientLimit& limit, std::string_view failure_text, F fn, S stop = {})
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::string failure(failure_text);
  std::exception_ptr fault;
  try {
    co_return co_await runtime::run_blocking_client(limit, std::move(fn), std::move(stop));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    fault = std::current_exception();
  } catch (...) {
    fault = std::current_exception();
  }
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  co_return R(Err{fmt::format(fmt::runtime(failure), what)});
}

}  // namespace vn::connect
