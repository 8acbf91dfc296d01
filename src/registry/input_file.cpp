#include "registry/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/paths.h"

namespace vn::registry {
namespace {

Err read_failed(std::string_view why) {
  return errf("READ_FILE_FAILED: {}", why);
}

Err read_failed(int error_number) {
  return read_failed(os_error_text(error_number));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_input_file(const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos) return read_failed(ENOENT);
  // Non-blocking, so that a named pipe without a writer cannot hold the call; the flag has no
  // effect on a regular file.
  Fd file{::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return read_failed(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return read_failed(errno);
  if (S_ISDIR(st.st_mode)) return read_failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return read_failed("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInputFileBytes) {
    return read_failed(fmt::format("file is larger than {} MiB", kMaxInputFileBytes >> 20));
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // The size it had may be out of date: a read past it tells whether the file grew, and a
      // file that grows while it is read stops at the cap as well.
      char more[4096];
      const ssize_t n = ::read(file.fd, more, sizeof more);
      if (n < 0) {
        if (errno == EINTR) continue;
        return read_failed(errno);
      }
      if (n == 0) break;
      if (have + static_cast<std::size_t>(n) > kMaxInputFileBytes) {
        return read_failed(fmt::format("file is larger than {} MiB", kMaxInputFileBytes >> 20));
      }
      data.append(more, static_cast<std::size_t>(n));
      have = data.size();
      continue;
    }
    const ssize_t n = ::read(file.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
}

}  // namespace vn::registry
