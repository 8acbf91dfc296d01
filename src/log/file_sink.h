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
  // Creates the folder when missing and opens the log file for appending; fails with the
  // system's text when either cannot be done.
  static Result<std::shared_ptr<FileSink>> open(const std::filesystem::path& folder,
                                                Level threshold = Level::warn,
                                                std::uintmax_t size_limit = kLogFileSizeLimit);
  ~FileSink() override;

  Level threshold() const override { return threshold_; }
  void write(const Record& record) override;
  void flush() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  FileSink(std::filesystem::path folder, std::FILE* out, std::uintmax_t size, Level threshold,
           std::uintmax_t size_limit);
  void rotate();

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::FILE* out_ = nullptr;
  std::uintmax_t size_ = 0;
  Level threshold_;
  std::uintmax_t size_limit_;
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
