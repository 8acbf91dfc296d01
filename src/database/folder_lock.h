#pragma once

// Which process owns a data folder: an advisory lock on a file in it, taken without waiting
// and held until the process ends. The owner runs the start-up maintenance of the local
// database and rotates the log files; another process on the same folder (a headless start
// beside the desktop program) does neither, so it never takes the database's write lock for
// maintenance nor renames a log file the owner is writing.

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/result.h"

namespace vn::database {

inline constexpr const char* kFolderLockName = "varnitude.lock";

class DataFolderLock {
 public:
  DataFolderLock() = default;  // owns nothing
  // Creates the folder and the lock file (mode 0600) when missing. Owns the folder when no
  // other process holds its lock; a folder that cannot be locked at all is taken as owned
  // (there is then nobody to defer to). A relocation under way in another process is waited
  // for at most `relocation_wait`; past it the lock says so (relocation_under_way()).
  static DataFolderLock take(const std::filesystem::path& folder,
                             std::chrono::milliseconds relocation_wait = std::chrono::seconds(10));

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  bool owned() const { return owned_; }
  // Another process still held the folder alone (it moves the database) when the wait ended:
  // where the database is cannot be known until it is done.
  bool relocation_under_way() const { return relocating_; }

  // Every process on the folder also holds a shared lock on the file while it runs (a start
  // waits while a relocation holds it alone, so that it then reads where the database went).
  // Answers a guard that holds the file alone, or an error when another process has the folder
  // open; the guard shares the file again when it goes. A lock that never held the file (it could
  // not be opened or locked) answers a guard that holds nothing.
  class Alone {
   public:
    Alone() = default;
    explicit Alone(int fd) : fd_(fd) {}
    Alone(Alone&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Alone& operator=(Alone&&) = delete;
    ~Alone();

   private:
    int fd_ = -1;
  };
  Result<Alone> hold_alone() const;

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool shared_ = false;      // holds the shared lock
  bool relocating_ = false;  // the wait for the shared lock ended first
};

}  // namespace vn::database
