/*
 * Checks when the program may exit, when it asks first, and when closing merely hides the window.
 * A fake window, an event recorder and an exit function that stores its code stand in for the real
 * services, so the tests read what was requested. Syncs are put into the shared registry
 * beforehand, because the ones in progress decide between exiting and asking. Commands go through
 * a helper that calls their handlers with JSON arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/command.h"
#include "app/commands/quit.h"
#include "app/commands/settings.h"
#include "app/services.h"
#include "app/window_shell.h"
#include "log/log.h"
#include "progress/progress.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::app {
namespace {

// Notes the order of calls and reports success for each. `exists` and `tray` are switched by tests
// to act as a missing window or a desktop without a tray.
struct FakeWindow : WindowShell {
  bool exists = true;
  bool tray = true;
  std::vector<std::string> calls;
  double zoom = 0;
  bool has_main_window() override { return exists; }
  Result<void> show_main_window() override { return record("show"); }
  Result<void> focus_main_window() override { return record("focus"); }
  Result<void> hide_main_window() override { return record("hide"); }
  Result<void> set_zoom(double scale) override {
    zoom = scale;
    return record("zoom");
  }
  bool has_tray() override { return tray; }
  Result<void> record(const char* what) {
    calls.emplace_back(what);
    return ok();
  }
};

// Locks while storing, since an event may be sent from one of the runtime's threads.
struct Events : EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
  void emit(std::string_view e, std::string p) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(e, std::move(p));
  }
};

class Quit : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 2};
  FakeWindow window;
  Events events;
  std::vector<int> exits;
  // Built from the runtime and the event recorder, so it has to be declared after both.
  AppServices services{rt.executor(), &events};

  void SetUp() override {
    services.window = &window;
    // Stores the code instead of ending the process, so a test can go on after a quit.
    services.exit_app = [this](int code) { exits.push_back(code); };
    runtime::block_on(rt, sync::clear_sync_registry_for_tests());
  }
  // Calls a handler without going through command lookup. The arguments are bound to the command
  // name before the invocation is moved into the handler.
  CommandResult call(TaskHandler handler, nlohmann::json args = nlohmann::json::object()) {
    Invocation inv{"test_command", Arguments(std::move(args)), &services};
    inv.args.bind_command("test_command");
    return runtime::block_on(rt, handler(std::move(inv)));
  }
};

TEST_F(Quit, WithNothingInProgressTheTrayQuitExitsAtOnce) {
  // Queued and paused syncs do not hold up a quit; the window is not even brought forward.
  runtime::block_on(rt, sync::queue_sync_progress("queued", "Q", "mysql"));
  runtime::block_on(rt, sync::start_sync_progress("paused", "P", "mysql"));
  runtime::block_on(rt, sync::pause_sync_progress("paused"));
  quit_from_tray(services);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(events.sent.empty());
  EXPECT_TRUE(window.calls.empty());
}

TEST_F(Quit, SyncsInProgressBringTheWindowForwardAndAskEveryTime) {
  runtime::block_on(rt, sync::start_sync_progress("ds-1", "A", "mysql"));
  runtime::block_on(rt, sync::start_sync_progress("ds-2", "B", "redis"));
  runtime::block_on(rt, sync::queue_sync_progress("ds-3", "C", "mysql"));
  // Asked twice to show that the first question is not remembered: window calls and event are both
  // repeated.
  quit_from_tray(services);
  quit_from_tray(services);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus", "show", "focus"}));
  ASSERT_EQ(events.sent.size(), 2u);
  EXPECT_EQ(events.sent[0].first, "confirm-quit");
  const auto ids = nlohmann::json::parse(events.sent[0].second);
  EXPECT_EQ(ids.size(), 2u);
  // The order of the ids is left open, so each is looked up. Together with the size of 2 this
  // shows that the queued "ds-3" is not in the list.
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), "ds-1") && std::count(ids.begin(), ids.end(), "ds-2"));
}

TEST_F(Quit, NoWindowMeansNoEventAndNoExit) {
  runtime::block_on(rt, sync::start_sync_progress("ds-1", "A", "mysql"));
  // With a sync running and no window to ask in, the request is dropped: nothing is sent and the
  // program goes on.
  window.exists = false;
  quit_from_tray(services);
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(events.sent.empty());
}

TEST_F(Quit, CloseHidesWithATrayAndQuitsWithout) {
  // The answer is true in all three cases below, whether the window was hidden, the program exited
  // or a question was sent.
  EXPECT_TRUE(on_close_request(services));
  EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
  EXPECT_TRUE(exits.empty());

  window.tray = false;
  EXPECT_TRUE(on_close_request(services));
  EXPECT_EQ(exits, std::vector<int>{0}) << "without a tray the window could not come back";

  exits.clear();
  // Without a tray, closing follows the quit path, so a running sync leads to the question instead
  // of an exit.
  runtime::block_on(rt, sync::start_sync_progress("ds-1", "A", "mysql"));
  EXPECT_TRUE(on_close_request(services));
  EXPECT_TRUE(exits.empty()) << "the same confirm-quit rule holds";
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].second, R"(["ds-1"])");
}

TEST_F(Quit, ForceQuitCancelsWhatRunsThenExits) {
  log::ScopedCapture capture(log::Level::info);
  runtime::block_on(rt, sync::start_sync_progress("ds-1", "A", "mysql"));
  runtime::block_on(rt, sync::queue_sync_progress("ds-q", "Q", "mysql"));
  auto started = std::chrono::steady_clock::now();
  // The unknown argument must be accepted and ignored.
  auto answer = call(commands::force_quit_app, {{"ignored", 1}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "null");
  // The time is taken before the call, so at least the whole delay has to pass before the command
  // answers. The exit code is already stored by then.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kForceQuitDelay);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(capture.sink().contains("Force quitting application..."));
  EXPECT_TRUE(capture.sink().contains("[Scheduler] Cancelled sync for ds-1"));
  EXPECT_TRUE(runtime::block_on(rt, sync::is_sync_cancelled("ds-1")));
  EXPECT_FALSE(runtime::block_on(rt, sync::is_sync_cancelled("ds-q")));
}

TEST_F(Quit, ZoomGoesToTheWindowOnlyForAPositiveFactor) {
  // A whole number is accepted as a factor and arrives as 2.0.
  EXPECT_EQ(*call(commands::set_webview_zoom, {{"scale", 2}}), "null");
  EXPECT_EQ(window.zoom, 2.0);
  for (double bad : {0.0, -1.5}) {
    auto r = call(commands::set_webview_zoom, {{"scale", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Zoom factor must be a finite number above 0");
  }
  // The factor is valid here, so the error comes from the missing window and not from the number
  // check.
  window.exists = false;
  EXPECT_EQ(call(commands::set_webview_zoom, {{"scale", 1.25}}).error(), "main window not found");
}

}  // namespace
}  // namespace vn::app
