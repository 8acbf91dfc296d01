/*
 * Checks where log records go: into a size-limited file, into a holding list used before the file
 * is open, and out as events. Records are built by hand and written straight to a sink, then the
 * resulting files or captured events are read back. The file tests use a temporary folder each, so
 * file counts and sizes are theirs alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "log/file_sink.h"
#include "log/forward_sink.h"

#include "temp_dir.h"

namespace vn::log {
namespace {

namespace fs = std::filesystem;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vn-logs") {}
};

std::string read_log(const fs::path& p) {
  return testing::read_file(p);
}

// Takes a view of the message. A temporary string passed in a call such as `write(rec(...))` lives
// until that whole statement ends, so it outlasts the write.
Record rec(Level level, std::string_view message) {
  return Record{level, "varnitude_lib::database", message, std::chrono::system_clock::now()};
}

TEST(FileSink, LinesCarryLocalTimeTargetAndLevel) {
  TempDir dir;
  // The "logs" folder does not exist yet; opening the sink has to make it.
  auto sink = FileSink::open(dir.path / "logs");
  ASSERT_TRUE(sink) << sink.error();
  (*sink)->write(rec(Level::error, "Failed to initialize database: x"));
  const std::string text = read_log(dir.path / "logs" / kLogFileName);
  // `regex_match` must cover the whole text, so the file holds exactly one line with its line end
  // and nothing else.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[varnitude_lib::database\]\[ERROR\] Failed to initialize database: x\n)")))
      << text;
  EXPECT_EQ((*sink)->threshold(), Level::warn);
  // Masks out the bit that lets other users read, which must be clear on the log file.
  EXPECT_EQ(fs::status(dir.path / "logs" / kLogFileName).permissions() & fs::perms::others_read,
            fs::perms::none);
}

TEST(FileSink, NoFileGrowsPastTheLimit) {
  TempDir dir;
  constexpr std::uintmax_t kLimit = 300;
  auto sink = *FileSink::open(dir.path, Level::warn, kLimit);
  const std::string message(60, 'm');
  // A line is about 115 bytes: 54 of time, target and level, 60 of message and the line end. Two
  // fit in 300 bytes and a third does not, so 20 lines replace the file several times.
  for (int i = 0; i < 20; ++i) sink->write(rec(Level::warn, message));
  sink->write(rec(Level::warn, std::string(1000, 'x')));  // longer than a whole file
  EXPECT_LE(fs::file_size(dir.path / kLogFileName), kLimit);
  ASSERT_TRUE(fs::exists(dir.path / kPreviousLogFileName));
  EXPECT_LE(fs::file_size(dir.path / kPreviousLogFileName), kLimit);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2)
      << "one backup only";
}

TEST(FileSink, AFolderThatCannotBeMadeFailsWithTheSystemText) {
  TempDir dir;
  // A regular file stands where a parent folder would be needed, so making "logs" below it must
  // fail.
  std::ofstream(dir.path / "file") << "x";
  auto sink = FileSink::open(dir.path / "file" / "logs");
  ASSERT_FALSE(sink);
  EXPECT_NE(sink.error().find("os error"), std::string::npos) << sink.error();
}

TEST(HeldRecords, KeepsWarningsAndErrorsUntilReplayed) {
  TempDir dir;
  HeldRecords held;
  held.write(rec(Level::error, "early error"));
  held.write(rec(Level::warn, "early warning"));
  EXPECT_EQ(held.size(), 2u);
  auto sink = *FileSink::open(dir.path);
  // Replaying empties the list, so the same records cannot be written a second time.
  held.replay_into(*sink);
  EXPECT_EQ(held.size(), 0u);
  const std::string text = read_log(dir.path / kLogFileName);
  EXPECT_LT(text.find("early error"), text.find("early warning")) << "oldest first";
}

TEST(ForwardSink, SendsEachRecordAsALogEvent) {
  std::vector<std::pair<std::string, std::string>> sent;
  // The callback receives the event name and the JSON text. The payload holds level, target and
  // message, so the record's empty time does not matter.
  ForwardSink sink([&](std::string_view e, std::string p) { sent.emplace_back(e, std::move(p)); });
  sink.write(Record{Level::warn, "varnitude_lib::commands::settings", "Failed \"x\"", {}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "log://log");
  EXPECT_EQ(sent[0].second,
            R"({"level":"WARN","target":"varnitude_lib::commands::settings","message":"Failed \"x\""})");
}

}  // namespace
}  // namespace vn::log
