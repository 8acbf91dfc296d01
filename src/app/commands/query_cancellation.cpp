/*
 * Signals the newest run of a data source to stop and answers with a bool: true for a stopped run,
 * false when there was none or it refused.
 */
#include "app/commands/query_cancellation.h"

#include <string>

#include "log/log.h"
#include "query/cancellation.h"

namespace vn::app::commands {

namespace {
constexpr std::string_view kLogTarget = "varnitude_lib::commands::cancellation";
}

// Works without suspending, so it takes the Invocation by reference and uses VN_TRY.
CommandResult cancel_datasource_query(Invocation& call) {
  auto id = VN_TRY(call.args.required<std::string>("datasourceId"));
  switch (query::query_cancellations().cancel_newest(id)) {
    case query::CancelAnswer::no_run:
      log::warn(kLogTarget, "No in-flight query to cancel for datasource: {}", id);
      return bool_reply(false);
    case query::CancelAnswer::refused:
      // The run's COMMIT is out: its answer decides the reply.
      log::info(kLogTarget, "Query for datasource {} is committing; not cancelled", id);
      return bool_reply(false);
    case query::CancelAnswer::stopped:
      break;
  }
  // Only the stopped case gets here.
  log::info(kLogTarget, "Cancelling query for datasource: {}", id);
  return bool_reply(true);
}

}  // namespace vn::app::commands
