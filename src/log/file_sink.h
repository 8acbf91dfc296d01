#pragma once

// The log output's file side: lines with local-time stamps in one file in the log folder,
// started afresh once it would pass its size limit (the previous file is kept as one backup).
// Also the holding sink that keeps early warnings and errors until the files are attached.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/log.h"

namespace vn::log {

inline constexpr std::uintmax_t kLogFileSizeLimit = 0x200000;  // 2 MiB
inline constexpr const char* kLogFileName = "varnitude.log";
inline constexpr const char* kPreviousLogFileName = "varnitude.old.log";

// One line as the files hold it: "[2024-05-01][13:45:07][target][WARN] message".
std::string file_line(const Record& record);

class FileSink : public Sink {
 public:
  // Creates the folder when missing (narrowing an existing one to 0700, the file to 0600) and
  // opens the log file for appending; fails with the system's text when either cannot be
  // done. Only a sink that `rotates` (the process owning the data folder) starts the file
  // afresh; another one appends, following the owner to the new file after a rotation.
  static Result<std::shared_ptr<FileSink>> open(const std::filesystem::path& folder,
                                                Level threshold = Level::warn,
                                                std::uintmax_t size_limit = kLogFileSizeLimit,
                                                bool rotates = true);
  ~FileSink() override;

  Level threshold() const override { return threshold_; }
  void write(const Record& record) override;
  void flush() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  FileSink(std::filesystem::path folder, std::FILE* out, Level threshold, std::uintmax_t size_limit,
           bool rotates);
  void rotate();
  void reopen();
  std::uintmax_t current_size() const;
  bool replaced() const;  // the path names another file than the one written (rotated by the owner)
  void report(std::string_view what, int error);  // once on stderr until a write succeeds again

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::FILE* out_ = nullptr;
  Level threshold_;
  std::uintmax_t size_limit_;
  bool rotates_;
  bool reported_ = false;
};

// Keeps the records that pass its threshold until the real outputs attach, so failures of the
// early start-up steps are not lost.
class HeldRecords : public Sink {
 public:
  explicit HeldRecords(Level threshold = Level::warn) : threshold_(threshold) {}
  Level threshold() const override { return threshold_; }
  void write(const Record& record) override;

  // Hands every kept record, oldest first, to `sink` and forgets them.
  void replay_into(Sink& sink);
  std::size_t size() const;

 private:
  struct Held {
    Level level;
    std::string target;
    std::string message;
    std::chrono::system_clock::time_point time;
  };
  Level threshold_;
  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

}  // namespace vn::log
