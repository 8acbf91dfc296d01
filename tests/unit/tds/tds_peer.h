/*
 * Runs a Python peer as a child process and learns about it through files in a temporary
 * directory: its port, its log, its error output and its authority's certificate. The constructor
 * returns only once the port file exists, so a constructed object has a port to connect to. The
 * destructor ends the child and deletes the directory, so the log and the certificate must be read
 * while the object lives.
 */
#pragma once

// Starts tests/fakes/tds_peer.py with one scenario on a free loopback port, in a throw-away
// folder, and stops it by its process id.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vn::tds::testing {

class TdsPeer {
 public:
  explicit TdsPeer(const std::string& scenario = "normal", const std::string& cert = "self",
                   const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/vn-tds-peer-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::vector<std::string> args{"python3",    VN_TDS_PEER_SCRIPT, "--dir",  dir_.string(),
                                  "--scenario", scenario,           "--cert", cert};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer into the strings of args, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (dir_ / "peer.err").string();
    // Keeps the child's error output in a file, which the exception for an early exit quotes.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the TDS peer");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 s. Checking the child in each round reports an early exit at
    // once instead of as a timeout.
    while (!std::filesystem::exists(dir_ / "port")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the TDS peer ended at start: " + read(dir_ / "peer.err"));
      }
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the TDS peer did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = static_cast<unsigned short>(std::stoi(read(dir_ / "port")));
  }
  ~TdsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // The overload with an error_code reports failure without throwing, as a destructor must.
    std::filesystem::remove_all(dir_, ec);
  }
  TdsPeer(const TdsPeer&) = delete;
  TdsPeer& operator=(const TdsPeer&) = delete;

  unsigned short port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string log() const { return read(dir_ / "peer.log"); }
  const std::filesystem::path& dir() const { return dir_; }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace vn::tds::testing
