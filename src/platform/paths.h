#pragma once

// Where the system keeps its files. The data folder holds `config.json`, `data.db` (unless
// the settings move it) and `logs`; the per-user folder holds the start-up marker and the
// installation's secret key, and nothing that lives in the data folder.
//
// On Linux the data folder is `<exe dir>/data` when that can be created and written (a
// portable install), else `$XDG_DATA_HOME/com.varnitude.app/data`; the environment variable
// VARNITUDE_DATA_DIR names another folder (tests, packaging). Folders this code creates get
// mode 0700.

#include <filesystem>
#include <optional>
#include <string>

#include "base/os_error.h"
#include "base/result.h"

namespace vn::platform {

inline constexpr const char* kAppIdentifier = "com.varnitude.app";
inline constexpr const char* kDataDirVariable = "VARNITUDE_DATA_DIR";

// Creates a folder and its missing parents; new folders get `mode`. Existing ones are left as
// they are.
Result<void> create_folders(const std::filesystem::path& folder, unsigned mode = 0700);

// Why `folder` cannot name the database folder, or none: a relative path would follow whatever
// the working folder is, and a NUL byte would cut the name short at the file system.
std::optional<std::string> invalid_cache_directory(std::string_view folder);

class Paths {
 public:
  // Resolves both folders from the running executable and the environment.
  static Paths from_environment();

  // Fixed folders, for tests and embedding.
  static Paths for_folders(std::filesystem::path data_dir, std::filesystem::path user_dir);

  // The data folder; nothing is created.
  Result<std::filesystem::path> app_data_dir() const;
  // `config.json` in the data folder, which is created on the way.
  Result<std::filesystem::path> config_file_path() const;
  // The configured database folder; none when the file is missing, unreadable or invalid, or
  // when the folder it names cannot be one (see invalid_cache_directory): `rejected`, when
  // given, then says why.
  std::optional<std::string> load_cache_directory(std::string* rejected = nullptr) const;
  // `data.db` in `folder` (or in the data folder when none); the folder is created.
  Result<std::filesystem::path> database_file_path(const std::optional<std::string>& folder) const;
  Result<std::string> app_data_dir_string() const;
  // The configured folder as given, else the data folder as text.
  Result<std::string> resolve_cache_directory() const;
  // Rewrites `config.json` with this one setting.
  Result<void> save_cache_directory(const std::optional<std::string>& folder) const;

  // The per-user folder (`$XDG_DATA_HOME/com.varnitude.app`), created with mode 0700.
  Result<std::filesystem::path> user_data_dir() const;

 private:
  Paths(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> user_dir);

  Result<std::filesystem::path> data_dir_;
  Result<std::filesystem::path> user_dir_;
};

// Writes `content` as the whole file through a temporary file in the same folder and a
// rename, so that a crash leaves either the old or the new file, never a torn one.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content,
                                   unsigned mode = 0644);

}  // namespace vn::platform
