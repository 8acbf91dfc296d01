#include "database/relocation.h"

#include <sqlite3.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <random>

#include "database/folder_lock.h"
#include "database/schema.h"
#include "log/log.h"
#include "platform/paths.h"
#include "runtime/blocking.h"

namespace vn::database {
namespace fs = std::filesystem;

namespace {

struct Plan {
  fs::path source;
  fs::path destination;
  bool same_folder = false;
  bool source_exists = false;
};

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path p = file;
  p += std::string(suffix);
  return p;
}

constexpr std::string_view kCompanions[] = {"-wal", "-shm"};

// Same folder by identity (device and inode), so that two spellings of one folder (a
// symbolic link, "..", a bind mount) are never taken for two.
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void remove_quietly(const fs::path& p) {
  ::unlink(p.c_str());
  for (auto s : {"-journal", "-wal", "-shm"}) ::unlink(with_suffix(p, s).c_str());
}

Result<std::vector<std::string>> integrity_messages(Connection& c) {
  std::vector<Row> rows = VN_TRY(c.fetch_all("PRAGMA integrity_check;"));
  std::vector<std::string> out;
  for (const Row& r : rows) {
    const Value* v = r.size() ? r.find(r.column_names().front()) : nullptr;
    out.push_back(v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "?");
  }
  return out;
}

// The copy a relocation makes is named ".data.db.copy-{pid}-{8 hex digits}"; SQLite may add a
// "-journal", "-wal" or "-shm" beside it. Answers the process id of such a name.
std::optional<pid_t> copy_owner(std::string_view name) {
  constexpr std::string_view kPrefix = ".data.db.copy-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  pid_t pid = 0;
  for (char ch : name.substr(0, dash)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    pid = pid * 10 + (ch - '0');
  }
  std::string_view rest = name.substr(dash + 1);
  if (rest.size() < 8) return std::nullopt;
  for (char ch : rest.substr(0, 8)) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  rest.remove_prefix(8);
  if (!rest.empty() && rest != "-journal" && rest != "-wal" && rest != "-shm") return std::nullopt;
  return pid;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return true;  // not a name this system writes: left alone
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Copies the live database through SQLite's online backup into a private temporary file
// beside the destination and checks the copy (page count, integrity) before anything at the
// destination is touched.
Result<fs::path> make_verified_copy(Connection& source, const fs::path& destination) {
  fs::path folder = destination.parent_path();
  remove_stale_copies(folder);
  std::random_device rd;
  fs::path tmp = folder / fmt::format(".data.db.copy-{}-{:08x}", ::getpid(), rd());
  auto fail = [&](std::string text) -> Result<fs::path> {
    remove_quietly(tmp);
    return errf("Failed to copy database: {}", text);
  };

  if (Result<void> made = create_private_file(tmp); !made) return fail(made.error());
  {
    Result<Connection> opened = Connection::open(tmp, OpenMode::read_write);
    if (!opened) return fail(opened.error());
    Connection copy = std::move(*opened);
    sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", source.raw(), "main");
    if (!backup) return fail(sqlite_error_text(sqlite3_errcode(copy.raw()), sqlite3_errmsg(copy.raw())));
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      int code = sqlite3_errcode(copy.raw());
      return fail(sqlite_error_text(code != SQLITE_OK ? code : rc,
                                    code != SQLITE_OK ? sqlite3_errmsg(copy.raw()) : sqlite3_errstr(rc)));
    }
    // The copy is a plain file until the new pool turns it to write-ahead logging.
    if (Result<void> r = copy.execute_batch("PRAGMA journal_mode = DELETE;"); !r) return fail(r.error());
  }

  Result<std::int64_t> source_pages = source.fetch_one_int("PRAGMA page_count;");
  if (!source_pages) return fail(source_pages.error());
  Result<Connection> check = Connection::open(tmp, OpenMode::read_write);
  if (!check) return fail(check.error());
  Result<std::int64_t> copy_pages = check->fetch_one_int("PRAGMA page_count;");
  if (!copy_pages) return fail(copy_pages.error());
  if (*copy_pages != *source_pages) {
    return fail(fmt::format("the copy has {} pages, the database {}", *copy_pages, *source_pages));
  }
  Result<std::vector<std::string>> messages = integrity_messages(*check);
  if (!messages) return fail(messages.error());
  if (messages->size() != 1 || messages->front() != "ok") {
    return fail(
        fmt::format("the copy failed its integrity check: {}", messages->empty() ? "" : messages->front()));
  }
  return tmp;
}

// Puts the verified copy in place. A `data.db` already at the destination, and the -wal and
// -shm files beside it (which would otherwise be replayed into the new copy), are kept under
// a dated name rather than deleted: the destination is the user's folder.
Result<void> install_copy(const fs::path& tmp, const fs::path& destination) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path aside = with_suffix(destination, fmt::format(".replaced-{}", stamp));
  for (int n = 2; file_exists(aside) || file_exists(with_suffix(aside, "-wal")); ++n) {
    aside = with_suffix(destination, fmt::format(".replaced-{}-{}", stamp, n));
  }
  for (std::string_view suffix : {std::string_view(""), kCompanions[0], kCompanions[1]}) {
    fs::path old = with_suffix(destination, suffix);
    if (!file_exists(old)) continue;
    if (::rename(old.c_str(), with_suffix(aside, suffix).c_str()) != 0) {
      int e = errno;
      remove_quietly(tmp);
      return errf("Failed to remove existing destination file: {}", os_error_text(e));
    }
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    int e = errno;
    remove_quietly(tmp);
    return errf("Failed to copy database: {}", os_error_text(e));
  }
  sync_folder(destination.parent_path());
  return ok();
}

// The blocking part of a relocation with an existing source: copy, verify, install, open
// the new pool and record the folder. With `old` given, runs while that pool hands out
// nothing (every connection back, no write can slip past the copy) and retires it only when
// everything succeeded.
Result<Pool> relocate_files(std::optional<Pool> old, const Plan& plan, const platform::Paths& paths,
                            const std::optional<std::string>& choice, const DatabaseOptions& options) {
  std::optional<Result<Pool>> outcome;
  auto body = [&](Connection& source) -> Result<void> {
    outcome = [&]() -> Result<Pool> {
      fs::path folder = plan.destination.parent_path();
      if (folder.empty()) return err("Invalid destination path");
      if (Result<void> made = platform::create_folders(folder); !made) {
        return errf("Failed to create destination directory: {}", made.error());
      }
      fs::path tmp = VN_TRY(make_verified_copy(source, plan.destination));
      VN_TRY(install_copy(tmp, plan.destination));
      log::info(kLogTarget, "Database files copied successfully");
      log::info(kLogTarget, "Reconnecting database to: {}", connection_text(plan.destination));
      Result<Pool> fresh = open_local_pool(plan.destination, options);
      if (!fresh) return errf("Failed to reconnect database: {}", fresh.error());
      VN_TRY(paths.save_cache_directory(choice));
      return std::move(*fresh);
    }();
    if (!*outcome) return err(outcome->error());
    return ok();
  };

  if (old) {
    Result<void> done = old->run_exclusive(options.relocation_drain_timeout, /*retire_after=*/true, body);
    if (!outcome) return errf("Failed to copy database: {}", done.error());
    return std::move(*outcome);
  }
  Result<Connection> source = Connection::open(plan.source, OpenMode::read_write);
  if (!source) return errf("Failed to copy database: {}", source.error());
  (void)source->execute_batch("PRAGMA busy_timeout = 30000;");
  (void)body(*source);
  return std::move(*outcome);
}

asio::awaitable<void> swap_in(DatabaseState& state, Pool pool) {
  // A state that never initialised stays so for the run; the pool is released here.
  if (state.initialized()) {
    std::optional<Pool> slot(std::move(pool));
    (void)co_await state.exchange(std::move(slot));
  }
  log::info(kLogTarget, "Database reconnected successfully");
}

}  // namespace

void remove_stale_copies(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    std::optional<pid_t> owner = copy_owner(entry->d_name);
    if (!owner || process_alive(*owner)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
      log::info(kLogTarget, "Removed the copy {} left by a relocation that did not finish",
                (folder / entry->d_name).string());
    }
  }
  ::closedir(dir);
}

asio::awaitable<Result<void>> reconnect_database(DatabaseState& state, const platform::Paths& paths,
                                                 std::optional<std::string> folder) {
  DatabaseOptions options = state.options();
  // (g++ 12: a capturing lambda is named before the co_await that takes it.)
  auto open_job = [paths, folder, options]() -> Result<Pool> {
    fs::path file = VN_TRY(paths.database_file_path(folder));
    log::info(kLogTarget, "Reconnecting database to: {}", connection_text(file));
    return open_local_pool(file, options);
  };
  Result<Pool> fresh = co_await runtime::run_blocking_database(std::move(open_job));
  if (!fresh) co_return Err{std::move(fresh).error()};
  co_await swap_in(state, std::move(*fresh));
  co_return ok();
}

asio::awaitable<Result<void>> migrate_database(DatabaseState& state, const platform::Paths& paths,
                                               std::string new_dir) {
  const runtime::Semaphore& relocations = state.relocation_permit();
  auto permit = co_await relocations.acquire();
  std::optional<std::string> choice;
  if (!new_dir.empty()) choice = std::move(new_dir);
  // The folder comes from the front end: only a full path is taken, never one resolved
  // against whatever the current directory happens to be, nor one the file system would cut.
  if (choice) {
    if (auto problem = platform::invalid_cache_directory(*choice)) {
      co_return errf("Invalid destination path: {}", *problem);
    }
  }

  auto plan_job = [paths, choice]() -> Result<Plan> {
    Plan plan;
    Result<fs::path> source = paths.database_file_path(paths.load_cache_directory());
    if (!source) return errf("Failed to get source database path: {}", source.error());
    Result<fs::path> destination = paths.database_file_path(choice);
    if (!destination) return errf("Failed to get destination database path: {}", destination.error());
    plan.source = *source;
    plan.destination = *destination;
    log::info(kLogTarget, "Migrating database from {} to {}", plan.source.string(),
              plan.destination.string());
    plan.source_exists = file_exists(plan.source);
    plan.same_folder = same_folder(plan.source.parent_path(), plan.destination.parent_path());
    return plan;
  };
  Result<Plan> planned = co_await runtime::run_blocking_database(std::move(plan_job));
  if (!planned) co_return Err{std::move(planned).error()};
  Plan plan = std::move(*planned);
  DatabaseOptions options = state.options();

  // Another process on the folder would go on writing to the file left behind, and lose it:
  // the move goes ahead only when it is the only one. Held until the new folder is recorded, so a start
  // meanwhile waits and then opens the moved file.
  std::optional<DataFolderLock::Alone> alone;
  if (options.folder_lock != nullptr && !(plan.source_exists && plan.same_folder)) {
    auto held = options.folder_lock->hold_alone();
    if (!held) {
      co_return errf("Cannot move the database while {}: close the other window or process first",
                     held.error());
    }
    alone.emplace(std::move(*held));
  }

  if (!plan.source_exists) {
    log::info(kLogTarget, "Source database does not exist, creating at new location");
    // The new file gets the full schema, so every command keeps working after the switch.
    auto create_job = [plan, paths, choice, options]() -> Result<Pool> {
      log::info(kLogTarget, "Reconnecting database to: {}", connection_text(plan.destination));
      Result<Pool> pool = open_local_pool(plan.destination, options);
      if (pool) {
        Result<void> schema = run_schema_steps(*pool);
        if (!schema) pool = Err{std::move(schema).error()};
      }
      if (!pool) return errf("Failed to create database at new location: {}", pool.error());
      VN_TRY(paths.save_cache_directory(choice));
      return pool;
    };
    Result<Pool> fresh = co_await runtime::run_blocking_database(std::move(create_job));
    if (!fresh) co_return Err{std::move(fresh).error()};
    co_await swap_in(state, std::move(*fresh));
    co_return ok();
  }

  if (plan.same_folder) {
    log::info(kLogTarget, "Source and destination are the same, skipping migration");
    co_return ok();
  }

  std::optional<Pool> old;
  if (state.initialized()) {
    std::optional<Pool> none;
    old = co_await state.exchange(std::move(none));
  }
  auto move_job = [old, plan, paths, choice, options]() {
    return relocate_files(old, plan, paths, choice, options);
  };
  // However the copy ends (a failure, an exception, a cancelled wait), the slot gets the
  // original pool back unless the copy took over.
  Result<Pool> moved = err("Failed to copy database");
  try {
    // Never cut short: once started, the copy is waited for (a false stop lets it finish).
    auto let_finish = [] { return false; };
    moved = co_await runtime::run_blocking_database(std::move(move_job), std::move(let_finish));
  } catch (const std::exception& e) {
    moved = errf("Failed to copy database: {}", e.what());
  } catch (...) {
    moved = err("Failed to copy database: unknown failure");
  }
  if (!moved) {
    // The original file is intact and its pool serves again.
    if (old) (void)co_await state.exchange(std::move(old));
    co_return Err{std::move(moved).error()};
  }
  old.reset();
  co_await swap_in(state, std::move(*moved));
  co_return ok();
}

}  // namespace vn::database
