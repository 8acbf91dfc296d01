/*
 * Keeps one running instance per user through a file lock and a Unix socket beside it. acquire()
 * either wins the lock and listens on the socket, or answers an object that holds only the socket
 * path. The loser calls hand_over(), which connects, sends its message and waits for one byte; the
 * winner's event loop calls accept_handover(), which reads the message and sends that byte. The
 * lock decides who is first; the socket file alone proves nothing, since it can outlive its
 * process.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/paths.h"

namespace vn::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "com.varnitude.app.lock";
constexpr const char* kSocketName = "com.varnitude.app.sock";

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (path.native().size() >= sizeof(addr.sun_path)) return err("the single-instance socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Never negative, because poll takes a negative timeout as "wait forever". Less than one
// millisecond left counts as 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Result<fs::path> user_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  fs::path dir = fmt::format("/tmp/{}-{}", kAppIdentifier, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  struct stat st {};
  // lstat, not stat, so a symbolic link planted under this name is seen as a link and refused.
  // Mode 0750 is refused as well: 0750 & 077 = 050.
  if (::lstat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  // Another user could have made it first: never use a folder that is not ours and private.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return errf("{} is not a private folder of this user", dir.string());
  }
  return dir;
}

SingleInstance::SingleInstance(fs::path socket_path, int lock_fd, int listen_fd)
    : socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

// The source gives up both descriptors, so its destructor neither closes them nor removes the
// socket file.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : socket_path_(std::move(other.socket_path_)), lock_fd_(other.lock_fd_), listen_fd_(other.listen_fd_) {
  other.lock_fd_ = -1;
  other.listen_fd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // The lock goes last. Released earlier, it would let a new first process bind its socket, which
  // the unlink above would then delete.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<SingleInstance> SingleInstance::acquire(const fs::path& folder) {
  fs::path lock_path = folder / kLockName;
  fs::path socket_path = folder / kSocketName;
  // The lock file is never deleted: a process could otherwise lock a new file while another still
  // holds the old one.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // Another process holds the lock. This is a success: the object is not primary but can hand
    // over.
    if (e == EWOULDBLOCK) return SingleInstance(socket_path, -1, -1);
    return err(os_error_text(e));
  }
  // We hold the lock, so a socket file left there is stale.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) {
    ::close(fd);
    return Err{addr.error()};
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listener, 8) != 0) {
    int e = errno;
    if (listener >= 0) ::close(listener);
    ::close(fd);
    return err(os_error_text(e));
  }
  ::chmod(socket_path.c_str(), 0600);
  return SingleInstance(socket_path, fd, listener);
}

// Also answers false when the peer belongs to another user or its identity cannot be read.
bool SingleInstance::accept_handover() {
  if (listen_fd_ < 0) return false;
  // The accepted connection is blocking, unlike the listener, so the one-second receive timeout
  // set below bounds each read.
  int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  // Only our own user may hand over (the folder is private, this double-checks the peer).
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(conn);
    return false;
  }
  // The message (arguments and folder) is read and dropped: a later start only asks for focus.
  timeval tv{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  std::size_t total = 0;
  // Stops at 1 MiB, which is 256 full reads, or earlier at end of data, timeout or error; the
  // acknowledgement is sent in each case.
  while (total < (1u << 20)) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  const char ack = '1';
  ssize_t ignored = ::send(conn, &ack, 1, MSG_NOSIGNAL);
  (void)ignored;
  ::close(conn);
  return true;
}

Result<void> SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd,
                                       std::chrono::milliseconds timeout) const {
  // One deadline covers both the connection retries and the wait for the answer.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto addr = VN_TRY(socket_address(socket_path_));
  std::string message;
  for (const auto& a : args) {
    message += a;
    message.push_back('\0');
  }
  // Arguments {"app", "x"} and folder /tmp give app NUL x NUL, then a line break, `cwd`, a line
  // break and /tmp.
  message += "\ncwd\n" + cwd;
  // The first process may still be setting up its socket: retry until the deadline.
  int last_error = ECONNREFUSED;
  while (true) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return err(os_error_text(errno));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The shutdown after it marks the end of the message; without it the reader would sit out
      // its receive timeout.
      ssize_t ignored = ::send(s, message.data(), message.size(), MSG_NOSIGNAL);
      (void)ignored;
      ::shutdown(s, SHUT_WR);
      pollfd p{s, POLLIN, 0};
      char ack = 0;
      // connect succeeds once the listener has queued us, so this wait also covers the time until
      // the first process accepts.
      bool acknowledged = ::poll(&p, 1, remaining_ms(deadline)) > 0 && ::read(s, &ack, 1) == 1;
      ::close(s);
      if (acknowledged) return ok();
      return err("the running instance did not answer");
    }
    // Saved before close can change errno.
    last_error = errno;
    ::close(s);
    if (remaining_ms(deadline) == 0) return err(os_error_text(last_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vn::platform
