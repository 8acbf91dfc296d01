#pragma once

// The saved row of a data source as every path that connects reads it: one loader for every
// kind (the row decoded once by the registry's decoder, the stored port checked, the sealed
// password opened, the stored proxy mode read with it), and the frame in which the blocking
// client work of Oracle and Dameng runs.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "database/pool.h"
#include "records/kinds.h"
#include "registry/context.h"
#include "registry/store.h"
#include "runtime/blocking.h"

namespace vn::connect {

// One kind's entry in the loader's table.
struct SavedKind {
  records::DataSourceKind kind;
  std::string_view label;  // "SQL Server": its not-found text is "Data source not found or not {label} type"
  bool opens_password;     // false: the kind sends no credentials, so its password stays shut
};

const SavedKind& saved_kind(records::DataSourceKind kind);
std::string not_found_text(records::DataSourceKind kind);

// The saved row: the one record of its settings (the password opened, absent for a kind that
// opens none; no route: `socks5_proxy` stays unset) with the row's name and kind and the stored
// proxy mode. Each kind builds its own connection settings from it (its `record_from`).
struct SavedSource : registry::ConnectionConfig {
  std::string id;
  std::string name;
  std::string type;
  bool use_proxy = false;  // the stored proxy mode (an unreadable value: off)
};

// The row of `id` whose type is `kind`:
//   the local database fails or a column does not decode: "Failed to get datasource: {}";
//   the saved password does not open: the same around registry::kPasswordUnreadable (the cause
//     is logged);
//   no such row (no id, or a row of another kind): the kind's not-found text;
//   a stored port outside 1..65535: "端口号无效" (never cut to its low 16 bits).
// No local database: "Database not initialized".
asio::awaitable<Result<SavedSource>> load_saved_source(registry::Context ctx, records::DataSourceKind kind,
                                                       std::string id);

// A row of any kind with the caller's texts: `failure_prefix` before the cause of a failed read
// (the password's included), `not_found` when there is no row; "端口号无效" as above.
asio::awaitable<Result<SavedSource>> load_saved_source_of_any_kind(registry::Context ctx,
                                                                   std::string_view failure_prefix,
                                                                   std::string not_found, std::string id);

// The settings a connector receives, for a row of any kind (connection tests, the health check
// and the metadata sync): "Failed to get datasource config: {}", "Data source not found",
// "端口号无效"; the proxy address when the stored mode is on and one is set.
asio::awaitable<Result<registry::ConnectionConfig>> load_connection_config(registry::Context ctx,
                                                                           database::Pool pool,
                                                                           std::string id);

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
