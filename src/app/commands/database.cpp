/*
 * Answers the command that moves the local database: checks the folder argument and the services,
 * then replies with null or the relocation's error.
 */
#include "app/commands/database.h"

#include "app/services.h"
#include "database/relocation.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> migrate_database(Invocation call) {
  auto new_dir = VN_CO_TRY(call.args.required<std::string>("newDir"));
  // Both pointers are dereferenced below, so this check must come first.
  if (call.services->database == nullptr || call.services->paths == nullptr) {
    co_return Err{"Database not initialized"};
  }
  Result<void> moved =
      co_await database::migrate_database(*call.services->database, *call.services->paths, std::move(new_dir));
  if (!moved) co_return Err{std::move(moved).error()};
  co_return null_reply();
}

}  // namespace vn::app::commands
