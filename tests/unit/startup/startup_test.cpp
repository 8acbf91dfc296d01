// The shared start-up and its end: which of two processes on one data folder runs the
// maintenance, and how a run ends when blocking work outlived the runtime's join.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/events.h"
#include "app/startup.h"
#include "database/database.h"
#include "database/folder_lock.h"
#include "log/log.h"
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
