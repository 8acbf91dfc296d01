// The log file's faults: a rotation that cannot rename, two processes on one folder, modes
// left wide by an earlier version, a limit of zero, a full disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/file_sink.h"

#include "temp_dir.h"

namespace vn::log {
namespace {

namespace fs = std::filesystem;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vn-log") {}
};

std::string read(const fs::path& p) {
  return testing::read_file(p);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

Record rec(std::string_view message) {
  return Record{Level::warn, "varnitude_lib", message, std::chrono::system_clock::now()};
}

// Runs `body` in a child with its standard error sent to a file; answers what it wrote there.
template <class F>
std::string child_stderr(const fs::path& capture, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read(capture);
}

// A rename that fails leaves the file at its limit (lines are dropped, not added past it) and
// says so on standard error once.
TEST(FileSinkFaults, FailedRotationNeverPassesTheLimit) {
  TempDir dir;
  constexpr std::uintmax_t kLimit = 400;
  // A folder in the backup's place makes the rename fail.
  fs::create_directories(dir.path / kPreviousLogFileName / "keep");
  std::string err = child_stderr(dir.path / "stderr", [&] {
    auto sink = *FileSink::open(dir.path, Level::warn, kLimit);
    for (int i = 0; i < 40; ++i) sink->write(rec("a line that takes some room in the file"));
  });
  EXPECT_LE(fs::file_size(dir.path / kLogFileName), kLimit);
  EXPECT_NE(err.find("cannot start a new log file after"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // once
}

// Only the owner of the folder rotates; the other process appends, and after the owner's
// rotation writes to the new file, not the renamed one.
TEST(FileSinkFaults, OnlyTheOwnerRotatesTheOtherFollows) {
  TempDir dir;
  constexpr std::uintmax_t kLimit = 300;
  auto other = *FileSink::open(dir.path, Level::warn, kLimit, /*rotates=*/false);
  for (int i = 0; i < 10; ++i) other->write(rec("from the other process"));
  EXPECT_FALSE(fs::exists(dir.path / kPreviousLogFileName));
  EXPECT_GT(fs::file_size(dir.path / kLogFileName), kLimit);

  auto owner = *FileSink::open(dir.path, Level::warn, kLimit, /*rotates=*/true);
  owner->write(rec("owner"));  // the file is past its limit: the owner starts a new one
  ASSERT_TRUE(fs::exists(dir.path / kPreviousLogFileName));
  other->write(rec("after the rotation"));
  const std::string live = read(dir.path / kLogFileName);
  EXPECT_NE(live.find("] owner\n"), std::string::npos);
  EXPECT_NE(live.find("after the rotation"), std::string::npos);
  EXPECT_EQ(read(dir.path / kPreviousLogFileName).find("after the rotation"), std::string::npos);
  EXPECT_LE(fs::file_size(dir.path / kLogFileName), kLimit);
}

TEST(FileSinkFaults, WideModesAreNarrowedAndAZeroLimitWritesNothing) {
  TempDir dir;
  const fs::path logs = dir.path / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / kLogFileName) << "earlier\n";
  ::chmod(logs.c_str(), 0755);
  ::chmod((logs / kLogFileName).c_str(), 0644);
  {
    auto sink = *FileSink::open(logs, Level::warn, 0);
    sink->write(rec("nothing fits"));
  }
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / kLogFileName), 0600u);
  EXPECT_EQ(read(logs / kLogFileName), "earlier\n");
}

// A full disk (here: the file size limit of the process) drops the line and says so.
TEST(FileSinkFaults, ShortWriteIsSaidOnStandardError) {
  TempDir dir;
  std::string err = child_stderr(dir.path / "stderr", [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto sink = *FileSink::open(dir.path / "logs", Level::warn);
    rlimit small{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &small);
    sink->write(rec(std::string(200, 'x')));
  });
  EXPECT_NE(err.find("cannot write the log file"), std::string::npos) << err;
}

}  // namespace
}  // namespace vn::log
