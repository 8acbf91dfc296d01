/*
 * Checks that other programs are started with their arguments untouched, that a failed start is
 * reported to the caller, and how PATH is used and changed. The started program is a small shell
 * script that writes down its arguments, and the test waits for that file because the program runs
 * detached. Tests that change PATH alter it for the whole process and put it back before they end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"

#include "temp_dir.h"

namespace vn::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vn-proc") {}
};

// A program that writes each of its arguments on a line of `out`, then renames it into place.
fs::path recorder(const fs::path& dir, const std::string& name, const fs::path& out) {
  fs::path script = dir / name;
  // Quoting "$@" keeps an argument with blanks in one piece. The rename matters because the reader
  // polls for the file's existence and could otherwise read it half written. The stream closes at
  // the end of the statement, before the script is run.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string()
                        << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Polls for up to about 5 seconds. If the file never appears the result is an empty string, and
// the caller's comparison fails.
std::string wait_for(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SpawnDetached, ArgumentsArriveWholeAndNothingIsInterpreted) {
  TempDir dir;
  const fs::path out = dir.path / "args";
  const auto program = recorder(dir.path, "rec", out);
  // If a shell ever read this text, the `$(touch ...)` part would create the file "pwned". The
  // blank, `&`, `|`, `;` and backticks would split or run it in other ways.
  const std::string tricky =
      "https://example.com/a b?x=1&y=$(touch " + (dir.path / "pwned").string() + ")|;`id`";
  ASSERT_TRUE(spawn_detached(program.string(), {tricky, "--second"}));
  EXPECT_EQ(wait_for(out), tricky + "\n--second\n");
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

TEST(SpawnDetached, AMissingProgramFailsWithTheSystemText) {
  // The failure has to come back from the call itself, even though the program would run detached.
  // The full path and the name looked up through PATH give the same text.
  auto r = spawn_detached("/nonexistent/program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto by_name = spawn_detached("vn-no-such-program-anywhere", {});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "No such file or directory (os error 2)");
}

TEST(OpenWithDefaultProgram, HandsTheTargetToXdgOpenFromPath) {
  TempDir dir;
  const fs::path out = dir.path / "opened";
  recorder(dir.path, "xdg-open", out);
  // Copied into a string, since the pointer from `getenv` may not survive the `setenv` that
  // follows.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  // The temporary folder is first in PATH, so the recorder is found as "xdg-open"; the old entries
  // stay behind it because the script needs `mv`. PATH is restored before the assertion, which
  // would leave the test early on failure.
  auto r = open_with_default_program("mailto:a@b.c?subject=x y");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wait_for(out), "mailto:a@b.c?subject=x y\n");
}

}  // namespace
}  // namespace vn::platform

namespace vn::platform {
namespace {

TEST(OracleClientFolder, GoesInFrontOfPathOnlyWhenItExists) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array and
  // not a literal pointer.
  char tmpl[] = "/tmp/vn-oracle-XXXXXX";
  const std::string folder = ::mkdtemp(tmpl);
  // A missing folder gives no value and leaves PATH as it was; an existing one is returned and put
  // in front.
  EXPECT_EQ(prepend_to_path(folder + "/missing"), std::nullopt);
  EXPECT_EQ(std::getenv("PATH"), old_path);
  EXPECT_EQ(prepend_to_path(folder), folder);
  EXPECT_EQ(std::string(std::getenv("PATH")), folder + ":" + old_path);
  ::unsetenv("PATH");
  EXPECT_EQ(prepend_to_path(folder), std::nullopt) << "PATH unset stays unset";
  EXPECT_EQ(std::getenv("PATH"), nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vn::platform
