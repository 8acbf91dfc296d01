#pragma once

// What the data-source registry needs from the running application: the local database slot,
// the installation's secret key for passwords at rest, and the hooks through which it starts
// the background work (connection check, follow-up syncs) that lives in other layers.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/pool.h"
#include "database/secret_store.h"
#include "records/arguments.h"
#include "records/results.h"

namespace vn::database {
class DatabaseState;
}
namespace vn::platform {
class Paths;
}
namespace vn::connect {
class ConnectorFactory;
}

namespace vn::registry {

inline constexpr std::string_view kLogTarget = "varnitude_lib::commands::datasource";

// The installation's secret key, read (or created) on first use and then kept.
class SecretKeys {
 public:
  explicit SecretKeys(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}
  Result<database::SecretKey> key();
  // True once key() has made a new key file in this run.
  bool created_new_key() const;

  // One shared instance per key file for the whole process.
  static Result<std::shared_ptr<SecretKeys>> for_paths(const platform::Paths& paths);

 private:
  std::filesystem::path key_file_;
  mutable std::mutex mutex_;
  std::optional<database::SecretKey> key_;
  bool created_ = false;
};

// What the first connection check of a new data source receives.
struct StatusCheckRequest {
  std::string id;
  records::CreateDataSourceConfig config;  // as created: its TLS and sign-in params apply to this check too
};

// What a manual metadata sync of one data source is started with.
struct ManualSyncRequest {
  std::string id;
  std::string kind;
  std::string name;
  bool full_sync = false;  // the first sync of a created source; the command's start is not
  // The first sync of a source just made: with no worker permit free it is queued and waits for
  // one instead of being refused (the command's start answers the refusal).
  bool waits_for_permit = false;
};

struct Context {
  const database::DatabaseState* database = nullptr;  // none: "Database not initialized"
  std::shared_ptr<SecretKeys> secrets;                // none: passwords cannot be sealed
  // Makes connectors by kind text (the application's table of kinds; tests hand in their own).
  std::shared_ptr<const connect::ConnectorFactory> connectors;
  // The first status check and sync of a created data source (initial_status_check).
  std::function<void(StatusCheckRequest)> start_status_check;
  // The test-and-sync pass over the data sources a team bundle added (bundle_auto_test_and_sync).
  std::function<void(std::vector<std::string>)> start_bundle_follow_up;
  // Starts a manual metadata sync and answers at once (started or refused); filled by the sync
  // layer. Empty: no sync is started.
  std::function<asio::awaitable<Result<records::SyncMetadataResult>>(ManualSyncRequest)> start_manual_sync;
};

// The pool, or the database state's own error text.
asio::awaitable<Result<database::Pool>> pool_of(Context ctx);

// Why a sealed password does not open: the key that sealed it is gone or was replaced.
inline constexpr std::string_view kPasswordUnreadable =
    "the saved password cannot be opened with this installation's secret key (the key was lost or "
    "replaced); enter the password again";
// What the user is told when a saved password does not open: when the key file itself cannot be
// used (a link, a file of the wrong size), that and why; otherwise kPasswordUnreadable. Blocks.
std::string password_unreadable_text(const Context& ctx);

// Passwords at rest. Sealing needs the key; opening a clear-text value (a row written before
// sealing) does not. Both block (the key file may be read): call them in blocking jobs.
Result<std::optional<std::string>> seal_password(const Context& ctx, const std::optional<std::string>& clear);
Result<std::optional<std::string>> open_password(const Context& ctx, std::optional<std::string> stored);

// Seals passwords one after another (an import's, seal_password's one): the key is taken when
// the first password needs it and then kept in a cipher for the sealer's life, and every
// password still gets its own fresh random nonce. One thread at a time.
class PasswordSealer {
 public:
  explicit PasswordSealer(const Context& ctx) : ctx_(ctx) {}
  Result<std::optional<std::string>> seal(const std::optional<std::string>& clear);

 private:
  const Context& ctx_;
  std::optional<database::Sealer> sealer_;
};

// Seals every password still stored in clear; answers how many rows it changed.
Result<std::int64_t> seal_clear_passwords(const Context& ctx, database::Connection& c);

// A random version-4 UUID as 36 lower-case hyphenated characters.
std::string new_uuid();

}  // namespace vn::registry
