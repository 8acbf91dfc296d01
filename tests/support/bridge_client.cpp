/*
 * Starts the program as a child with two pipes as its stdin and stdout and exchanges lines of text
 * with it, JSON in the case of `call`. Output passes from the pipe into one buffer, from which
 * `read_line` cuts lines; `call` and `wait_exit` both read through it and put what they were not
 * waiting for into `others`. A descriptor or pid of -1 marks something already closed or reaped,
 * which the destructor then leaves alone. A separate helper copies a program into a temporary
 * folder that lasts until the test process ends.
 */
#include "bridge_client.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vn::testing {

BridgeClient::BridgeClient(const std::filesystem::path& exe, std::map<std::string, std::string> env) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends: holding a writer of its own
  // stdin, it would never see end of input. The dup2 actions below give it descriptors 0 and 1
  // without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  // Unless the test chooses, every bridge gets its own throw-away data and per-user folders.
  if (!env.count("VARNITUDE_DATA_DIR") || !env.count("XDG_DATA_HOME")) {
    char tmpl[] = "/tmp/vn-bridge-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    own_dir_ = tmpl;
    std::filesystem::create_directories(own_dir_ / "data");
    std::filesystem::create_directories(own_dir_ / "home");
    // `emplace` keeps a value the test gave, so with only one of the two set, just the other
    // points into the new folder.
    env.emplace("VARNITUDE_DATA_DIR", (own_dir_ / "data").string());
    env.emplace("XDG_DATA_HOME", (own_dir_ / "home").string());
  }
  // The application answers name lookups as the test programs do (test_names.c), ahead of any
  // library the test preloads (the slow name service).
  std::string preload = VN_TEST_NAMES_LIBRARY;
  std::string asan = "verify_asan_link_order=0";
  for (char** e = environ; *e; ++e) {
    const std::string_view s = *e;
    // An inherited preload counts only when the test gives none. With /a.so inherited the child
    // gets the names library, then ":/a.so".
    if (s.rfind("LD_PRELOAD=", 0) == 0 && !env.count("LD_PRELOAD")) preload += ":" + std::string(s.substr(11));
    if (s.rfind("ASAN_OPTIONS=", 0) == 0 && !env.count("ASAN_OPTIONS")) asan = std::string(s.substr(13)) + ":" + asan;
  }
  if (auto it = env.find("LD_PRELOAD"); it != env.end()) preload += ":" + it->second;
  if (auto it = env.find("ASAN_OPTIONS"); it != env.end()) asan = it->second + ":" + asan;
  // Both go into `env` before the copy below, which skips inherited names found there; each then
  // reaches the child once.
  env["LD_PRELOAD"] = preload;
  env["ASAN_OPTIONS"] = asan;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto key = s.substr(0, s.find('='));
    if (!env.count(key)) env_strings.push_back(s);
  }
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into `env_strings`, which must not grow or change from here until the
  // spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = exe.string();
  std::string a1 = "serve", a2 = "--stdio";
  char* argv[] = {path.data(), a1.data(), a2.data(), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // While the parent held this writing end too, `read_line` would never meet the end of the
  // output.
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // Holds for the whole process: writing to a child that has gone then fails with EPIPE, which
  // `send_bytes` throws, instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
}

BridgeClient::~BridgeClient() {
  if (in_fd_ >= 0) close(in_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  // Removed only after the child was reaped, so it can no longer write there; the error code keeps
  // the destructor from throwing.
  if (!own_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_dir_, ec);
  }
}

bool BridgeClient::resize_output(int bytes) {
  // The kernel answers the size it really set, rounded up (8192 for 5000 with 4 KiB pages), or -1
  // on refusal.
  return fcntl(out_fd_, F_SETPIPE_SZ, bytes) >= bytes;
}

void BridgeClient::send_line(const std::string& line) {
  send_bytes(line + "\n");
}

void BridgeClient::send_bytes(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(in_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to bridge failed");
    off += static_cast<size_t>(n);
  }
}

void BridgeClient::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

int BridgeClient::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // `pid_` stays set here, so the destructor still kills and reaps the child.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    if (out_fd_ >= 0) {
      while (auto line = read_line(std::chrono::milliseconds(10))) others.push_back(*line);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::optional<std::string> BridgeClient::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes before `scanned_` are known to hold no line end (a long line comes in many reads).
    auto nl = buffer_.find('\n', std::max(begin_, scanned_));
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(begin_, nl - begin_);
      begin_ = nl + 1;
      scanned_ = begin_;
      return line;
    }
    // Only the unread part is kept (moved once per read, not once per line).
    buffer_.erase(0, begin_);
    // The erase moved the rest to the front, so both positions follow: with "ab\ncd" read as far
    // as "ab", "cd" remains and the next search starts at 2.
    begin_ = 0;
    scanned_ = buffer_.size();
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the search, so a line already buffered is returned even with a time-out of
    // zero.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A last piece without a line end stays in `buffer_` and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json BridgeClient::call(const std::string& cmd, const nlohmann::json& args,
                                  std::chrono::milliseconds timeout) {
  long id = next_id_++;
  send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  for (;;) {
    // The time-out starts anew with each line, so a stream of events can make the whole call last
    // longer.
    auto line = read_line(timeout);
    if (!line) throw std::runtime_error("no answer from the bridge for " + cmd);
    auto value = nlohmann::json::parse(*line);
    if (value.contains("id") && value["id"] == id) return value;
    others.push_back(*line);
  }
}

int BridgeClient::finish(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  // Output is drained meanwhile, so the child never blocks on a full pipe while exiting.
  return wait_exit(timeout);
}

namespace {

// The folders of the program copies, removed when the test process ends: a copy of a sanitizer
// build is a few hundred megabytes, and every test case is a process of its own.
class ProgramCopies {
 public:
  void add(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  ~ProgramCopies() {
    for (const auto& dir : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

ProgramCopies& program_copies() {
  // Built at the first copy and destroyed at normal process exit, which removes the folders.
  static ProgramCopies copies;
  return copies;
}

}  // namespace

std::filesystem::path copy_program_to_temp(const std::filesystem::path& exe, const std::string& tag) {
  // The pid separates test processes running at once; a second copy with the same tag in one
  // process replaces the first.
  auto dir = std::filesystem::temp_directory_path() / ("vn-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // Noted before it exists, so a copy that fails halfway is removed too.
  program_copies().add(dir);
  std::filesystem::create_directories(dir);
  auto target = dir / exe.filename();
  std::filesystem::copy_file(exe, target);
  return target;
}

}  // namespace vn::testing
