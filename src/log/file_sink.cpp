#include "log/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "text/time.h"

namespace vn::log {
namespace fs = std::filesystem;

namespace {

// Bounds the held records, so a start-up that logs in a loop cannot grow without end.
constexpr std::size_t kMaxHeldRecords = 1000;

std::string os_text(int e) {
  return fmt::format("{} (os error {})", std::generic_category().message(e), e);
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return ok();
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return err(os_text(errno));
  }
  if (!fs::is_directory(folder, ec)) return err(os_text(ENOTDIR));
  return ok();
}

Result<std::FILE*> open_append(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(os_text(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return err(os_text(e));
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
                                                 std::uintmax_t size_limit) {
  VN_TRY(make_folders(folder));
  fs::path file = folder / kLogFileName;
  std::FILE* out = VN_TRY(open_append(file));
  struct stat st {};
  std::uintmax_t size = ::fstat(::fileno(out), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return std::shared_ptr<FileSink>(new FileSink(folder, out, size, threshold, size_limit));
}

FileSink::FileSink(fs::path folder, std::FILE* out, std::uintmax_t size, Level threshold,
                   std::uintmax_t size_limit)
    : folder_(std::move(folder)),
      file_(folder_ / kLogFileName),
      out_(out),
      size_(size),
      threshold_(threshold),
      size_limit_(size_limit) {}

FileSink::~FileSink() {
  if (out_) std::fclose(out_);
}

void FileSink::rotate() {
  if (out_) std::fclose(out_);
  out_ = nullptr;
  std::error_code ec;
  fs::rename(file_, folder_ / kPreviousLogFileName, ec);
  auto reopened = open_append(file_);
  if (reopened) out_ = *reopened;
  size_ = 0;
}

void FileSink::write(const Record& record) {
  std::string line = file_line(record);
  // A line longer than the limit is cut so that no file ever passes it.
  if (line.size() > size_limit_) {
    line.resize(static_cast<std::size_t>(size_limit_));
    line.back() = '\n';
  }
  if (size_ + line.size() > size_limit_ || out_ == nullptr) rotate();
  if (out_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), out_) == line.size()) size_ += line.size();
  std::fflush(out_);
}

void FileSink::flush() {
  if (out_) std::fflush(out_);
}

void HeldRecords::write(const Record& record) {
  std::lock_guard lock(mutex_);
  if (held_.size() >= kMaxHeldRecords) return;
  held_.push_back({record.level, std::string(record.target), std::string(record.message), record.time});
}

void HeldRecords::replay_into(Sink& sink) {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& h : held) {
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
