// The shared start-up and its end: which of two processes on one data folder runs the
// maintenance, and how a run ends when blocking work outlived the runtime's join.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "app/events.h"
#include "app/startup.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/folder_lock.h"
#include "log/log.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vn-start-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("VARNITUDE_DATA_DIR", (path / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path / "user").c_str(), 1);
  }
  ~TempDir() { fs::remove_all(path); }
};

bool wait_for(const log::CaptureSink& sink, std::string_view text) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (sink.contains(text)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Two processes on one data folder: the first owns it and runs the maintenance; the second
// runs none (it would take the write lock of the owner's file) and does not rotate its logs.
TEST(Startup, OnlyTheOwnerOfTheDataFolderRunsTheMaintenance) {
  TempDir dir;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);
    log::ScopedCapture capture(log::Level::info);
    runtime::Runtime rt(2, 2);
    NullEventEmitter events;
    Application app(rt, events);
    bool ok = setup_application(app, {}).has_value() && app.folder_lock->owned() &&
              wait_for(capture.sink(), "[StartupVacuum] Done in ");
    char byte = ok ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);  // holds the folder until the parent is done
    ::_exit(0);
  }
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  {
    log::ScopedCapture capture(log::Level::info);
    runtime::Runtime rt(2, 2);
    NullEventEmitter events;
    Application app(rt, events);
    ASSERT_TRUE(setup_application(app, {}));
    EXPECT_FALSE(app.folder_lock->owned());
    EXPECT_TRUE(capture.sink().contains("Database initialized successfully"));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(capture.sink().contains("[StartupVacuum]"));
  }
  ::close(done[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // The folder is free again once its owner is gone.
  EXPECT_TRUE(database::DataFolderLock::take(dir.path / "data").owned());
}

// A child process that takes something another process may hold (a lock), says whether it could,
// and holds it until released, or at most 30 s so that a start that waits for it ends too. What
// `take` opens must outlive it (the child ends without giving anything back).
class HeldByChild {
 public:
  explicit HeldByChild(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(done_[1]);
      char byte = take() ? '1' : '0';
      (void)!::write(ready[1], &byte, 1);
      struct pollfd until_done {done_[0], POLLIN, 0};
      (void)::poll(&until_done, 1, 30'000);
      ::_exit(0);
    }
    ::close(done_[0]);
    char byte = 0;
    taken_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~HeldByChild() { release(); }
  bool taken() const { return taken_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(done_[1]);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool taken_ = false;
};

// Another process holds the database file's write lock for the whole start: the start's waits
// end together within their bound, and the program goes on to serve. A file that needs no step
// opens; one whose steps need the lock fails with an error that says so.
TEST(Startup, AFileLockedByAnotherProcessHoldsTheStartOnlyForItsBound) {
  struct Case {
    const char* name;
    int layout_mark;
    bool opens;
  };
  for (const Case c : {Case{"current file", 20, true}, Case{"file with steps to run", 0, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path / "data" / "data.db";
    {
      runtime::Runtime rt(2, 2);
      database::DatabaseState state;
      database::DatabaseOptions quiet;
      quiet.start_maintenance = false;
      ASSERT_TRUE(runtime::block_on(
          rt, database::init_database(state, platform::Paths::from_environment(), quiet)));
      auto pool = runtime::block_on(rt, database::get_db_pool(state));
      ASSERT_TRUE(pool->execute_batch(fmt::format("PRAGMA user_version = {};", c.layout_mark)));
    }
    HeldByChild held([&] {
      // Kept open while the child waits: the lock goes with the connection.
      static auto holder = database::Connection::open(file, database::OpenMode::read_write);
      return holder && holder->execute_batch("BEGIN IMMEDIATE; DELETE FROM sync_logs;");
    });
    ASSERT_TRUE(held.taken());
    {
      log::ScopedCapture capture(log::Level::info);
      runtime::Runtime rt(2, 2);
      NullEventEmitter events;
      Application app(rt, events);
      app.database_start_wait = 300ms;
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(setup_application(app, {}));
      // Without the bound each statement of the start waited 30 s on its own.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
      EXPECT_EQ(app.database->initialized(), c.opens);
      if (!c.opens) {
        EXPECT_TRUE(capture.sink().contains(
            "Failed to initialize database: another process holds the database file " + file.string() +
            " locked, longer than the start waits (300 ms)"));
      }
      // The lock goes before the program ends, so its maintenance is not left waiting on it.
      held.release();
    }
  }
}

// Another process holds the data folder alone (it moves the database) and does not let go, as
// when it was stopped: the start waits for it only as long as for a locked database file, then
// goes on to serve without the database, and cannot start a move of its own meanwhile.
TEST(Startup, ARelocationInAnotherProcessHoldsTheStartOnlyForItsBound) {
  TempDir dir;
  fs::create_directories(dir.path / "data");
  const fs::path lock_file = dir.path / "data" / database::kFolderLockName;
  HeldByChild held([&] {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock sole {};
    sole.l_type = F_WRLCK;
    sole.l_whence = SEEK_SET;
    sole.l_len = 1;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &sole) == 0;
  });
  ASSERT_TRUE(held.taken());
  {
    log::ScopedCapture capture(log::Level::info);
    runtime::Runtime rt(2, 2);
    NullEventEmitter events;
    Application app(rt, events);
    app.database_start_wait = 300ms;
    ASSERT_TRUE(setup_application(app, {}));
    EXPECT_FALSE(app.database->initialized()) << "the database was read while another process moved it";
    EXPECT_TRUE(capture.sink().contains(
        "Failed to initialize database: another process is moving the database of the data folder, longer "
        "than the start waits (300 ms)"));
    ASSERT_TRUE(app.folder_lock);
    EXPECT_TRUE(app.folder_lock->relocation_under_way());
    auto alone = app.folder_lock->hold_alone();
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), "another Varnitude process has the data folder open");
  }
}

// Stopping the runtime interrupts the maintenance, so the join is never held by it.
TEST(Startup, StoppingTheRuntimeStopsTheMaintenance) {
  TempDir dir;
  log::ScopedCapture capture(log::Level::info);
  runtime::Runtime rt(2, 2);
  NullEventEmitter events;
  Application app(rt, events);
  app.database->stop_maintenance();  // as the stop hook does at exit
  ASSERT_TRUE(setup_application(app, {}));
  EXPECT_TRUE(wait_for(capture.sink(), "[StartupVacuum] Stopped"));
  EXPECT_FALSE(capture.sink().contains("VACUUM completed"));
  EXPECT_TRUE(rt.join(5s));
}

struct Witness {
  fs::path file;
  ~Witness() { std::ofstream(file) << "static destructors ran"; }
};

// A join that left a thread running (a blocking call that never returns) ends the process at
// its exit with the exit status, before static destructors run under that thread.
TEST(Startup, TimedOutJoinEndsWithoutStaticDestructors) {
  TempDir dir;
  const fs::path witness = dir.path / "witness";
  pid_t pid = ::fork();
  if (pid == 0) {
    static Witness w{witness};
    runtime::Runtime rt(1, 1);
    {
      NullEventEmitter events;
      Application app(rt, events);
      runtime::spawn(rt.executor(), []() -> asio::awaitable<void> {
        auto hang = [] {
          for (;;) std::this_thread::sleep_for(1h);
        };
        co_await runtime::run_blocking(std::move(hang));
      }());
      std::this_thread::sleep_for(50ms);
      (void)rt.join(50ms);
    }
    std::exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(fs::exists(witness));
}

}  // namespace
}  // namespace vn::app
