#pragma once

#include <span>
#include <string_view>

#include "app/command.h"

namespace vn::app {

// The first member of a request's envelope (id, cmd, args, raw) that the request object in
// `text` holds more than once; none when each stands at most once or the text does not read.
// The generic value would keep the last of them, so a repeated member is refused instead.
std::optional<std::string> repeated_request_member(std::string_view text);

enum class CommandMode { task, immediate };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  TaskHandler task = nullptr;
  ImmediateHandler immediate = nullptr;
};

// Every command of the system, fixed at build time. Defined with the table
// (app/command_table.cpp), not with the dispatcher, so that the dispatcher and the bridge
// build without the commands.
std::span<const CommandEntry> command_table();

// The table entry for `name`, or nullptr. Exact byte match; allocates nothing, and a name
// whose length no command has is rejected without any comparison (app/command_index.h).
const CommandEntry* find_command(std::string_view name);

// Hands the request to its command's handler and returns true, or returns false and leaves
// the request untouched when the name is not in the table (the caller then fails the call
// with `command_not_found_text`). Task commands start on the runtime and this returns at once;
// an immediate command has answered by the time this returns.
bool dispatch_command(Request& request, AppServices& services);

std::string command_not_found_text(std::string_view name);

// Dispatches, and answers "Command {} not found" itself for an unknown name: what both
// the window shell and the headless bridge do with a call.
void deliver_call(Request request, AppServices& services);

}  // namespace vn::app
