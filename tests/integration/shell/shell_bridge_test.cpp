/*
 * Starts the built program as a child process in a throw-away home and checks its answers to shell
 * commands sent over its input and output. A ShellHome is made before the BridgeClient that uses
 * it, so the program finds its folders in place and the home is removed only after the client is
 * gone. Results are read through ok and err, or as raw lines, and from the files the program
 * leaves. State that lasts between runs is tested by ending one client and starting another on the
 * same home.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge_client.h"
#include "shell_env.h"

namespace vn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ShellBridge, LaunchContextFollowsTheMarker) {
  ShellHome home("launch");
  {
    BridgeClient bridge(VARNITUDE_EXE, home.env());
    EXPECT_EQ(ok(bridge.call("get_launch_context")),
              json::parse(R"({"is_first_run":true,"is_update":false,"previous_version":null})"));
    EXPECT_EQ(bridge.finish(), 0);
  }
  // The marker is read after the first run has ended, and holds the version that ran. The second
  // run below finds it equal to its own version, so it is neither a first run nor an update.
  EXPECT_EQ(read_file(home.user_dir() / ".initialized"), "1.3.3");
  {
    BridgeClient bridge(VARNITUDE_EXE, home.env());
    EXPECT_EQ(ok(bridge.call("get_launch_context")),
              json::parse(R"({"is_first_run":false,"is_update":false,"previous_version":null})"));
    EXPECT_EQ(bridge.finish(), 0);
  }
  // An older version turns the next start into an update: 1.3.2 against the running 1.3.3. The
  // line end written here must not show up in previous_version.
  std::ofstream(home.user_dir() / ".initialized") << "1.3.2\n";
  BridgeClient bridge(VARNITUDE_EXE, home.env());
  // Comparing the raw line pins the member order too, which a comparison of parsed objects would
  // ignore.
  bridge.send_line(R"({"id":1,"cmd":"get_launch_context"})");
  EXPECT_EQ(bridge.read_line().value_or(""),
            R"({"id":1,"ok":{"is_first_run":false,"is_update":true,"previous_version":"1.3.2"}})");
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(ShellBridge, DirectoriesComeFromTheDataFolderAndTheSettingsFile) {
  ShellHome home("dirs");
  {
    BridgeClient bridge(VARNITUDE_EXE, home.env());
    // An argument the command does not know must not make it fail.
    EXPECT_EQ(ok(bridge.call("get_default_db_dir", {{"any", 1}})), home.data.string());
    EXPECT_EQ(ok(bridge.call("get_cache_directory")), home.data.string());
    EXPECT_EQ(bridge.finish(), 0);
  }
  const fs::path moved = home.root / "elsewhere";
  // Written while no program runs, so the next start reads it. Only the cache directory follows
  // the setting; the default folder stays the data folder.
  std::ofstream(home.data / "config.json") << json{{"cache_directory", moved.string()}}.dump();
  BridgeClient bridge(VARNITUDE_EXE, home.env());
  EXPECT_EQ(ok(bridge.call("get_cache_directory")), moved.string());
  EXPECT_EQ(ok(bridge.call("get_default_db_dir")), home.data.string());
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(ShellBridge, ZoomNeedsAPositiveNumberAndAWindow) {
  ShellHome home("zoom");
  BridgeClient bridge(VARNITUDE_EXE, home.env());
  // A number inside a string is refused, not converted.
  EXPECT_EQ(err(bridge.call("set_webview_zoom", {{"scale", "2"}})),
            "invalid args `scale` for command `set_webview_zoom`: invalid type: string \"2\", expected f64");
  EXPECT_EQ(err(bridge.call("set_webview_zoom")),
            "invalid args `scale` for command `set_webview_zoom`: command set_webview_zoom missing required "
            "key scale");
  // Zero is the edge of the allowed range. The range is checked before the window is looked for,
  // or these two calls would answer that there is no window.
  EXPECT_EQ(err(bridge.call("set_webview_zoom", {{"scale", 0}})),
            "Zoom factor must be a finite number above 0");
  EXPECT_EQ(err(bridge.call("set_webview_zoom", {{"scale", -1.5}})),
            "Zoom factor must be a finite number above 0");
  EXPECT_EQ(err(bridge.call("set_webview_zoom", {{"scale", 2}})), "main window not found")
      << "the headless bridge has no window";
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(ShellBridge, ExternalLinksGoWholeToTheSystemOpener) {
  ShellHome home("open");
  BridgeClient bridge(VARNITUDE_EXE, home.env_with_opener());
  // The space and the shell characters would split or change the address if it passed through a
  // shell. The fake opener writes one line per argument, so a single unchanged line proves it
  // arrived whole.
  const std::string url = "https://example.com/a b?x=1&y=2|z;$(id)\"'";
  EXPECT_EQ(ok(bridge.call("open_external_url", {{"url", url}})), nullptr);
  EXPECT_EQ(home.wait_for_opened(), url + "\n");
  EXPECT_EQ(ok(bridge.call("open_external_url", {{"url", "mailto:team@example.com"}})), nullptr);
  // The opener runs on after the answer: its file is waited for, or the home's removal meets it.
  EXPECT_EQ(home.wait_for_opened(), "mailto:team@example.com\n");

  // Another scheme, a bare path, a script and something an opener could take for an option all get
  // the same refusal.
  for (const char* refused : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "--help"}) {
    EXPECT_EQ(err(bridge.call("open_external_url", {{"url", refused}})),
              "Only http, https and mailto links can be opened")
        << refused;
  }
  EXPECT_EQ(err(bridge.call("open_external_url")),
            "invalid args `url` for command `open_external_url`: command open_external_url missing required "
            "key url");
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(ShellBridge, LogsFolderIsCreatedAndOpened) {
  ShellHome home("logs");
  BridgeClient bridge(VARNITUDE_EXE, home.env_with_opener());
  // Removed after the client is started, so the command cannot lean on a folder made earlier and
  // has to create it.
  fs::remove_all(home.data / "logs");
  EXPECT_EQ(ok(bridge.call("open_logs_dir")), nullptr);
  EXPECT_EQ(home.wait_for_opened(), (home.data / "logs").string() + "\n");
  EXPECT_TRUE(fs::is_directory(home.data / "logs"));
  EXPECT_EQ(bridge.finish(), 0);

  auto env = home.env();
  env["PATH"] = (home.root / "empty-bin").string();  // no opener at all
  fs::create_directories(home.root / "empty-bin");
  BridgeClient without(VARNITUDE_EXE, env);
  EXPECT_EQ(err(without.call("open_logs_dir")),
            "Failed to open logs dir: No such file or directory (os error 2)");
  EXPECT_EQ(without.finish(), 0);
}

TEST(ShellBridge, StartUpFailuresReachTheLogFileAndTheRunGoesOn) {
  ShellHome home("startlog");
  // A regular file stands where a parent folder is needed, so creating a-file/db fails whatever
  // rights the user has.
  std::ofstream(home.root / "a-file") << "x";
  // The database folder cannot be created: the database step fails before the log output exists.
  std::ofstream(home.data / "config.json")
      << json{{"cache_directory", (home.root / "a-file" / "db").string()}}.dump();
  BridgeClient bridge(VARNITUDE_EXE, home.env());
  EXPECT_EQ(ok(bridge.call("get_app_version")), "1.3.3");
  EXPECT_TRUE(ok(bridge.call("get_launch_context")).is_object());
  const std::string log = read_file(home.data / "logs" / "varnitude.log");
  EXPECT_NE(log.find("[varnitude_lib][ERROR] Failed to initialize database: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Launch context"), std::string::npos) << "info lines are not recorded";
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(ShellBridge, ForceQuitEndsTheProcessWithZero) {
  ShellHome home("quit");
  BridgeClient bridge(VARNITUDE_EXE, home.env());
  EXPECT_EQ(ok(bridge.call("get_app_version")), "1.3.3");
  // Taken after an answered call, so start-up time does not count towards the half second expected
  // below.
  const auto started = std::chrono::steady_clock::now();
  bridge.send_line(R"({"id":"q","cmd":"force_quit_app"})");
  // The process ends by itself; reading sees the end of its output.
  while (bridge.read_line(std::chrono::seconds(10))) {
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
