/*
 * Decides where the data and per-user folders are, and reads and writes the settings file and
 * names the database file inside them. Both folders are worked out once, when a Paths is built,
 * and kept as Results, so a failure surfaces only when a method needs that folder. Methods that
 * hand out a file path create its folder first. Reading the settings answers none on failure,
 * while saving reports which step failed.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/app_config.h"

namespace vn::platform {
namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Write and search permission are both needed to create entries in a folder. A path that cannot be
// examined counts as unusable.
bool usable_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Tries XDG_DATA_HOME, then HOME, then the password database. With HOME=/home/u and no
// XDG_DATA_HOME the answer is /home/u/.local/share/com.varnitude.app.
Result<fs::path> resolve_user_dir() {
  std::string base = env_text("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is to be ignored.
  if (base.empty() || base.front() != '/') {
    std::string home = env_text("HOME");
    if (home.empty()) {
      std::array<char, 4096> buf{};
      passwd pw{};
      passwd* found = nullptr;
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return err("Failed to determine the per-user data folder");
    base = (fs::path(home) / ".local" / "share").string();
  }
  return fs::path(base) / kAppIdentifier;
}

Result<fs::path> resolve_data_dir(const Result<fs::path>& user_dir) {
  std::string override_dir = env_text(kDataDirVariable);
  // The override wins before the executable is looked at. It is made absolute now, so a later
  // change of working folder does not move the data.
  if (!override_dir.empty()) return fs::absolute(fs::path(override_dir)).lexically_normal();

  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return err(os_error_text(errno));
  // readlink adds no terminating NUL, so the length comes from its result.
  fs::path exe(std::string(buf.data(), static_cast<std::size_t>(n)));
  fs::path exe_dir = exe.parent_path();
  if (exe_dir.empty()) return err("Failed to determine exe directory");

  fs::path beside = exe_dir / "data";
  // A portable install keeps its data beside the executable; an installed one (read-only
  // program folder) falls back to the per-user folder.
  if (usable_folder(beside) || (!fs::exists(beside) && usable_folder(exe_dir))) return beside;
  // Reached when `data` exists but cannot be written, or is absent and the program folder cannot
  // be written. For /usr/bin/app run by an ordinary user this gives the per-user folder plus
  // `data`.
  if (user_dir) return *user_dir / "data";
  // With no per-user folder either, the unusable path is still answered, and creating it later
  // reports the system's error.
  return beside;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    if (ok && len > 1) {
      for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) ok = false;
      }
      if (ok) {
        std::uint32_t cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
      }
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 becomes
      // U+FFFD, U+FFFD, 'A'.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<void> create_folders(const fs::path& folder, unsigned mode) {
  if (folder.empty()) return err(os_error_text(ENOENT));
  std::vector<fs::path> missing;
  fs::path p = folder;
  // Climbs from the folder to the nearest existing ancestor. For a/b/c with only `a` present,
  // `missing` holds a/b/c, then a/b. A relative path ends the climb when its parent is empty, the
  // root when it is its own parent.
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return err(os_error_text(errno));
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Parents come first, hence the reverse walk. EEXIST is accepted because another process may
    // have made the folder since the check, or because a trailing slash listed it twice.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return err(os_error_text(errno));
  }
  return ok();
}

Result<void> write_file_atomically(const fs::path& file, std::string_view content, unsigned mode) {
  std::random_device rd;
  fs::path tmp = file;
  tmp += fmt::format(".tmp-{}-{:08x}", ::getpid(), rd());
  // O_EXCL refuses a name that already exists, so two writers never share a temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return err(os_error_text(errno));
  // Takes the error as a value, since close and unlink may overwrite errno.
  auto fail = [&](int e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take only part of the data; the loop goes on from there.
    done += static_cast<std::size_t>(w);
  }
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor is gone even when close fails, so `fail`, which closes it again, is not used
  // from here on.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  fs::path dir = file.parent_path();
  // Syncing the folder makes the rename itself durable. Its failure is not reported, as the new
  // file is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Paths::Paths(Result<fs::path> data_dir, Result<fs::path> user_dir)
    : data_dir_(std::move(data_dir)), user_dir_(std::move(user_dir)) {}

Paths Paths::from_environment() {
  Result<fs::path> user = resolve_user_dir();
  // Needs the per-user result as its fallback, so `user` is resolved first and moved only
  // afterwards.
  Result<fs::path> data = resolve_data_dir(user);
  return Paths(std::move(data), std::move(user));
}

Paths Paths::for_folders(fs::path data_dir, fs::path user_dir) {
  return Paths(std::move(data_dir), std::move(user_dir));
}

Result<fs::path> Paths::app_data_dir() const {
  return data_dir_;
}

Result<fs::path> Paths::config_file_path() const {
  fs::path dir = VN_TRY(app_data_dir());
  VN_TRY(create_folders(dir));
  return dir / "config.json";
}

std::optional<std::string> invalid_cache_directory(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return "the folder name holds a NUL byte";
  if (!fs::path(folder).is_absolute()) return "the folder must be an absolute path";
  return std::nullopt;
}

// `rejected` is written only when the file parsed but its folder is refused; on other failures it
// keeps its old value.
std::optional<std::string> Paths::load_cache_directory(std::string* rejected) const {
  Result<fs::path> file = config_file_path();
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = text.str();
  // Text that the replacement leaves unchanged was valid UTF-8. A U+FFFD already in the file
  // passes.
  if (lossy_utf8(content) != content) return std::nullopt;
  Result<AppConfig> config = parse_app_config(content);
  if (!config) return std::nullopt;
  if (config->cache_directory) {
    if (auto problem = invalid_cache_directory(*config->cache_directory)) {
      if (rejected != nullptr) *rejected = std::move(*problem);
      return std::nullopt;
    }
  }
  return config->cache_directory;
}

Result<fs::path> Paths::database_file_path(const std::optional<std::string>& folder) const {
  fs::path dir;
  if (folder) {
    dir = fs::path(*folder);
  } else {
    dir = VN_TRY(app_data_dir());
  }
  VN_TRY(create_folders(dir));
  return dir / "data.db";
}

Result<std::string> Paths::app_data_dir_string() const {
  fs::path dir = VN_TRY(app_data_dir());
  // Bytes that are not UTF-8 are replaced, so open files through the path, not through this text.
  return lossy_utf8(dir.native());
}

Result<std::string> Paths::resolve_cache_directory() const {
  if (auto folder = load_cache_directory()) return *folder;
  return app_data_dir_string();
}

// The folder is not checked here; run invalid_cache_directory first, because a relative folder
// would be written and then refused on the next load.
Result<void> Paths::save_cache_directory(const std::optional<std::string>& folder) const {
  Result<fs::path> file = config_file_path();
  if (!file) return errf("Failed to get config path: {}", file.error());
  Result<std::string> text = render_app_config(AppConfig{folder});
  if (!text) return errf("Failed to serialize config: {}", text.error());
  Result<void> written = write_file_atomically(*file, *text);
  if (!written) return errf("Failed to write config: {}", written.error());
  return ok();
}

Result<fs::path> Paths::user_data_dir() const {
  fs::path dir = VN_TRY(user_dir_);
  VN_TRY(create_folders(dir, 0700));
  return dir;
}

}  // namespace vn::platform
