#include "app/commands/query_cancellation.h"

#include <string>

#include "log/log.h"
#include "query/cancellation.h"

namespace vn::app::commands {

namespace {
constexpr std::string_view kLogTarget = "varnitude_lib::commands::cancellation";
}

CommandResult cancel_datasource_query(Invocation& call) {
  auto id = VN_TRY(call.args.required<std::string>("datasourceId"));
  auto token = query::query_cancellations().newest_run(id);
  if (!token) {
    log::warn(kLogTarget, "No in-flight query to cancel for datasource: {}", id);
    return bool_reply(false);
  }
  log::info(kLogTarget, "Cancelling query for datasource: {}", id);
  token->cancel();
  return bool_reply(true);
}

}  // namespace vn::app::commands
