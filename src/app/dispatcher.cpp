#include "app/dispatcher.h"

#include <exception>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>

#include "app/services.h"

namespace vn::app {
namespace {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

void answer(ReplyChannel& reply, CommandResult& result) {
  if (result) {
    reply.resolve(std::move(result).value());
  } else {
    reply.reject(result.error());
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(Request& request, AppServices& services) {
  const CommandEntry* entry = find_command(request.name);
  if (entry == nullptr) return false;

  Invocation invocation{entry->name, std::move(request.args), &services};
  invocation.args.bind_command(entry->name);

  if (entry->mode == CommandMode::immediate) {
    ReplyChannel reply = std::move(request.reply);
    CommandResult result = [&]() -> CommandResult {
      try {
        return entry->immediate(invocation);
      } catch (...) {
        return Err{exception_text(std::current_exception())};
      }
    }();
    answer(reply, result);
    return true;
  }

  // The reply channel rides in the completion handler: whatever way the task ends
  // (a value, an error, an exception, or the runtime dropping it), the call is answered once.
  asio::co_spawn(services.executor, entry->task(std::move(invocation)),
                 [reply = std::move(request.reply)](std::exception_ptr e, CommandResult result) mutable {
                   if (e) result = Err{exception_text(e)};
                   answer(reply, result);
                 });
  return true;
}

void deliver_call(Request request, AppServices& services) {
  if (!dispatch_command(request, services)) request.reply.reject(command_not_found_text(request.name));
}

}  // namespace vn::app
