#include "app/dispatcher.h"

#include <malloc.h>

#include <exception>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/services.h"
#include "runtime/blocking.h"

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

// A reply at least this long was read and built from as much again: what that took is freed by
// now, but stays with the allocator unless it is handed back.
constexpr std::size_t kLargeReplyBytes = std::size_t{8} << 20;

void answer(ReplyChannel& reply, CommandResult& result) {
  if (result) {
    reply.resolve(std::move(result).value());
  } else {
    reply.reject(result.error());
  }
}

// Hands the allocator's free memory back to the system, off the runtime's threads.
void give_back_memory(const asio::any_io_executor& executor) {
  asio::co_spawn(
      executor, []() -> asio::awaitable<void> { co_await runtime::run_blocking([] { ::malloc_trim(0); }); },
      asio::detached);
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
  // A key given twice anywhere in the arguments is refused before the command runs: the generic
  // value kept only its last one.
  if (auto unrepeated = invocation.args.check_unrepeated(); !unrepeated) {
    request.reply.reject(unrepeated.error());
    return true;
  }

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
                 [reply = std::move(request.reply), executor = services.executor](std::exception_ptr e,
                                                                                  CommandResult result) mutable {
                   if (e) result = Err{exception_text(e)};
                   const bool large = result && result->size() >= kLargeReplyBytes;
                   answer(reply, result);
                   if (large) give_back_memory(executor);
                 });
  return true;
}

void deliver_call(Request request, AppServices& services) {
  if (!dispatch_command(request, services)) request.reply.reject(command_not_found_text(request.name));
}

}  // namespace vn::app
