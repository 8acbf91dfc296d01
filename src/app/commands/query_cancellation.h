#pragma once

// The command that cancels the running query of a data source.

#include "app/command.h"

namespace vn::app::commands {

// Argument `datasourceId`; true when a registered run was signalled.
CommandResult cancel_datasource_query(Invocation& call);

}  // namespace vn::app::commands
