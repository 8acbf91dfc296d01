/*
 * Checks how a start of the program is classed as first run, update or plain restart from the
 * version text in a marker file. `build_launch_context` reads the marker, compares it with the
 * running version and then leaves that version in it, so one call decides what the next one sees.
 * Each test therefore works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/state.h"
#include "json/record.h"

#include "temp_dir.h"

namespace vn::app {
namespace {

namespace fs = std::filesystem;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vn-launch") {}
};

std::string read(const fs::path& p) {
  return testing::read_file(p);
}

// `expected` lists first run, update and previous version in that order.
struct MarkerCase {
  const char* name;
  std::optional<std::string> content;  // none: no marker
  LaunchContext expected;
};

TEST(LaunchContext, DecidedByTheMarkerAndTheMarkerIsRewritten) {
  // Blanks around the content are cut before comparing, so "1.3.2\n" reports "1.3.2". A marker
  // that is empty, blank or not UTF-8 still means an update, but with no previous version to name.
  // Versions are compared as text, not by rank.
  const MarkerCase cases[] = {
      {"first start", std::nullopt, {true, false, std::nullopt}},
      {"same version", "1.3.3", {false, false, std::nullopt}},
      {"older version with a line end", "1.3.2\n", {false, true, "1.3.2"}},
      {"same version between blanks", "  1.3.3 \t\n", {false, false, std::nullopt}},
      {"empty", "", {false, true, std::nullopt}},
      {"blank", " \n ", {false, true, std::nullopt}},
      {"not UTF-8", "1.3\xff", {false, true, std::nullopt}},
      {"suffix compared exactly", "1.3.3-beta", {false, true, "1.3.3-beta"}},
      {"case-sensitive", "V1.3.3", {false, true, "V1.3.3"}},
  };
  for (const auto& c : cases) {
    // A new folder per case; otherwise the marker rewritten by one case would decide the next.
    TempDir dir;
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the marker is read.
    if (c.content) std::ofstream(dir.path / ".initialized", std::ios::binary) << *c.content;
    EXPECT_EQ(build_launch_context(dir.path, "1.3.3"), c.expected) << c.name;
    EXPECT_EQ(read(dir.path / ".initialized"), "1.3.3") << c.name;
  }
}

// A marker that already holds exactly the version is left as it is (a write would replace the
// file); any other content is replaced.
TEST(LaunchContext, AMarkerHoldingTheVersionIsNotWrittenAgain) {
  TempDir dir;
  const fs::path marker = dir.path / ".initialized";
  (void)build_launch_context(dir.path, "1.3.3");
  const auto first = fs::last_write_time(marker);
  // An hour back is far enough for a rewrite to show even where file times are coarse. The time is
  // read back afterwards because the file system may round it.
  fs::last_write_time(marker, first - std::chrono::hours(1));
  const auto aged = fs::last_write_time(marker);
  EXPECT_EQ(build_launch_context(dir.path, "1.3.3"), (LaunchContext{false, false, std::nullopt}));
  EXPECT_EQ(fs::last_write_time(marker), aged);
  EXPECT_EQ(build_launch_context(dir.path, "1.3.4"), (LaunchContext{false, true, "1.3.3"}));
  EXPECT_NE(fs::last_write_time(marker), aged);
  EXPECT_EQ(read(marker), "1.3.4");
}

TEST(LaunchContext, AFolderNamedLikeTheMarkerCountsAsUnreadable) {
  TempDir dir;
  // The name exists but cannot be read as a file, so this is an update from an unknown version and
  // not a first run.
  fs::create_directory(dir.path / ".initialized");
  EXPECT_EQ(build_launch_context(dir.path, "1.3.3"), (LaunchContext{false, true, std::nullopt}));
}

TEST(LaunchContext, JsonFormIsCompactInDeclaredOrder) {
  EXPECT_EQ(json::to_text(LaunchContext{true, false, std::nullopt}),
            R"({"is_first_run":true,"is_update":false,"previous_version":null})");
  EXPECT_EQ(json::to_text(LaunchContext{false, true, "1.3.2"}),
            R"({"is_first_run":false,"is_update":true,"previous_version":"1.3.2"})");
}

}  // namespace
}  // namespace vn::app
