/*
 * Appends log records to a size-limited file and keeps early records in memory until a sink can
 * take them. FileSink::write formats the line, reopens or rotates the file if needed, then writes
 * and flushes; failures go to stderr, not to the caller. FileSink has no lock, so calls on one
 * sink must not overlap, whereas HeldRecords guards its list with a mutex.
 */
#include "log/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.h"
#include "text/time.h"

namespace vn::log {
namespace fs = std::filesystem;

namespace {

// Bounds the held records, so a start-up that logs in a loop cannot grow without end.
constexpr std::size_t kMaxHeldRecords = 1000;

// Creates the path one component at a time. EEXIST is accepted, as the parents usually exist and
// another process may create one meanwhile, but it also hides a plain file at the last component,
// which the final is_directory check turns into ENOTDIR.
Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    ::chmod(folder.c_str(), 0700);  // an existing folder is narrowed as well
    return ok();
  }
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  }
  if (!fs::is_directory(folder, ec)) return err(os_error_text(ENOTDIR));
  return ok();
}

Result<std::FILE*> open_append(const fs::path& file) {
  // O_APPEND puts each write at the current end, so processes sharing the file don't overwrite
  // each other. O_NOFOLLOW makes the open fail when the log's name is a symbolic link. The mode
  // counts only at creation, hence the fchmod for a file that already exists.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(os_error_text(errno));
  (void)::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  return f;
}

}  // namespace

std::string file_line(const Record& record) {
  std::string line = text::format_local(record.time, "[%Y-%m-%d][%H:%M:%S]");
  fmt::format_to(std::back_inserter(line), "[{}][{}] {}\n", record.target, level_name(record.level),
                 record.message);
  return line;
}

Result<std::shared_ptr<FileSink>> FileSink::open(const fs::path& folder, Level threshold,
                                                 std::uintmax_t size_limit, bool rotates) {
  VN_TRY(make_folders(folder));
  fs::path file = folder / kLogFileName;
  std::FILE* out = VN_TRY(open_append(file));
  // The constructor is private, so std::make_shared could not call it. The sink now owns the
  // stream and closes it.
  return std::shared_ptr<FileSink>(new FileSink(folder, out, threshold, size_limit, rotates));
}

FileSink::FileSink(fs::path folder, std::FILE* out, Level threshold, std::uintmax_t size_limit, bool rotates)
    : folder_(std::move(folder)),
      file_(folder_ / kLogFileName),
      out_(out),
      threshold_(threshold),
      size_limit_(size_limit),
      rotates_(rotates) {}

FileSink::~FileSink() {
  if (out_) std::fclose(out_);
}

// The file's own size, so that lines another process appended count too.
std::uintmax_t FileSink::current_size() const {
  struct stat st {};
  // With no open file the size is 0, so write passes its size check and reaches the branch that
  // reports the failed open.
  if (out_ == nullptr || ::fstat(::fileno(out_), &st) != 0) return 0;
  return static_cast<std::uintmax_t>(st.st_size);
}

// A renamed file keeps its inode, so without this check a sink that doesn't rotate would go on
// appending to the backup. A missing path counts as replaced too, and the reopen then creates the
// file.
bool FileSink::replaced() const {
  struct stat by_path {
  }, open_file{};
  if (out_ == nullptr || ::fstat(::fileno(out_), &open_file) != 0) return true;
  if (::stat(file_.c_str(), &by_path) != 0) return true;
  return by_path.st_dev != open_file.st_dev || by_path.st_ino != open_file.st_ino;
}

void FileSink::report(std::string_view what, int error) {
  if (reported_) return;
  reported_ = true;
  std::string text = fmt::format("varnitude: {} {}: {}\n", what, file_.string(), os_error_text(error));
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void FileSink::reopen() {
  if (out_) std::fclose(out_);
  out_ = nullptr;
  auto reopened = open_append(file_);
  if (reopened) out_ = *reopened;
}

// The rename replaces an earlier backup, so at most one is kept.
void FileSink::rotate() {
  if (out_) std::fclose(out_);
  out_ = nullptr;
  // A failed rename leaves the full file in place: it is appended to again, and its real size
  // keeps every later line out until a rotation succeeds.
  if (::rename(file_.c_str(), (folder_ / kPreviousLogFileName).c_str()) != 0) {
    report("cannot start a new log file after", errno);
  }
  reopen();
}

void FileSink::write(const Record& record) {
  if (size_limit_ == 0) return;  // no line fits
  std::string line = file_line(record);
  // A line longer than the limit is cut so that no file ever passes it.
  if (line.size() > size_limit_) {
    // The limit is at least 1 here, so back() is valid; the newline takes the place of the last
    // kept byte.
    line.resize(static_cast<std::size_t>(size_limit_));
    line.back() = '\n';
  }
  if (out_ == nullptr || (!rotates_ && replaced())) reopen();
  // With a limit of 100, a file of 80 bytes and a line of 30 rotate first, while a line of 20
  // still fits exactly.
  if (rotates_ && current_size() + line.size() > size_limit_) {
    rotate();
    if (current_size() + line.size() > size_limit_) return;  // said on stderr by rotate()
  }
  if (out_ == nullptr) {
    report("cannot open the log file", errno);
    return;
  }
  // Cleared so that an older error isn't reported for this write; a failure that sets no errno is
  // reported as EIO.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
  const bool flushed = std::fflush(out_) == 0;
  if (!written || !flushed) {
    report("cannot write the log file", errno != 0 ? errno : EIO);
    std::clearerr(out_);
    return;
  }
  // A success re-arms report, so the next run of failures gets its own line on stderr.
  reported_ = false;
}

void FileSink::flush() {
  if (out_) std::fflush(out_);
}

void HeldRecords::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // Once full, new records are dropped and the earliest 1000 stay.
  if (held_.size() >= kMaxHeldRecords) return;
  held_.push_back({record.level, std::string(record.target), std::string(record.message), record.time});
}

void HeldRecords::replay_into(Sink& sink) {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    // The list is taken out under the lock and replayed without it, so a sink that logs back into
    // this object can't deadlock. Records arriving meanwhile wait for the next replay.
    held.swap(held_);
  }
  for (const auto& h : held) {
    // FileSink::write doesn't check its threshold, so records beyond it are left out here.
    if (static_cast<int>(h.level) > static_cast<int>(sink.threshold())) continue;
    sink.write(Record{h.level, h.target, h.message, h.time});
  }
  sink.flush();
}

std::size_t HeldRecords::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace vn::log
