/*
 * Runs the fake peer as a child process and turns its logs into values that tests can compare. The
 * Peer constructor spawns the script with its standard output on a pipe and blocks until the first
 * line gives the port, so a constructed Peer has a port to connect to. Its readers parse the log
 * under log_dir afresh at each call. The destructor ends the child and then deletes that
 * directory, so logs must be read while the Peer lives. Two free functions prepare certificates
 * and resolved addresses for the client's side.
 */
#pragma once

// Starts tests/fakes/dameng_peer.py on a free loopback port with a scenario and stops it by its
// process id; reads the frames the client sent from the peer's per-connection log.

#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "text/hex.h"
#include "wire/dameng/client.h"

extern char** environ;

namespace vn::wire::dameng::testing {

// Makes in `dir` a CA for this run (ca.pem) and, for each (name, subjectAltName) pair, a key and
// a certificate signed by it (name.key, name.pem). True when openssl made them all.
inline bool make_test_certs(const std::string& dir,
                            const std::vector<std::pair<std::string, std::string>>& certs) {
  // The steps are joined with &&, so the first failure skips the rest and becomes the exit status
  // tested at the end.
  std::string script =
      "cd '" + dir +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "
      "/CN=vn-test-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1";
  // The subjectAltName goes through a one-line .ext file, because the signing request carries
  // none: the pair ("a", "DNS:localhost") writes subjectAltName=DNS:localhost to a.ext.
  for (const auto& [n, san] : certs) {
    script += " && openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
              ".csr -subj /CN=" + n + " >/dev/null 2>&1 && printf 'subjectAltName=" + san + "\\n' > " + n +
              ".ext && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
              n + ".pem -days 1 -extfile " + n + ".ext >/dev/null 2>&1";
  }
  return std::system(script.c_str()) == 0;
}

// The addresses of `host` as the system's resolver gives them, for a client that is handed a
// name (the client looks nothing up itself).
inline std::vector<DmAddress> addresses_of(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<DmAddress> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    DmAddress d;
    // The resolver's list is freed below, so the address bytes are copied out rather than pointed
    // at.
    std::memcpy(&d.address, a->ai_addr, a->ai_addrlen);
    d.length = a->ai_addrlen;
    out.push_back(d);
  }
  ::freeaddrinfo(found);
  return out;
}

// One line of the peer's log. A key that the line lacks leaves its default, so type -1 means that
// no type was logged.
struct LoggedFrame {
  int type = -1;
  std::uint32_t word = 0;
  int len = 0;
  bool sum_ok = false;
  std::string payload;
};

class Peer {
 public:
  explicit Peer(const std::string& scenario = "", std::vector<std::string> extra = {}) {
    char dir_template[] = "/tmp/vn-dameng-peer-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    log_dir = dir_template;
    std::vector<std::string> args = {VN_PYTHON3, VN_DAMENG_PEER, "--log-dir", log_dir};
    if (!scenario.empty()) {
      args.push_back("--scenario");
      args.push_back(scenario);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer into the strings of args, which must stay unchanged until the spawn;
    // the null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, VN_PYTHON3, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or the read below would never see end of
    // file if the child exits without printing.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the peer");
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (fgets(line, sizeof line, f) == nullptr) throw std::runtime_error("the peer printed no port");
    fclose(f);
    port = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~Peer() {
    // Waiting after the signal reaps the child and ensures that it no longer writes to log_dir
    // when the directory is removed. The error_code overload keeps a failed removal from throwing
    // out of the destructor.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  }
  // A copy would signal the same process and delete the same directory a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A log that does not exist gives an empty vector, the same as a connection without frames.
  std::vector<LoggedFrame> frames(int connection = 0) const {
    std::vector<LoggedFrame> out;
    std::ifstream in(log_dir + "/conn-" + std::to_string(connection) + ".log");
    std::string line;
    while (std::getline(in, line)) {
      LoggedFrame f;
      std::istringstream words(line);
      std::string w;
      while (words >> w) {
        const auto eq = w.find('=');
        const std::string key = w.substr(0, eq), val = w.substr(eq + 1);
        if (key == "type") f.type = std::stoi(val);
        if (key == "word") f.word = static_cast<std::uint32_t>(std::stoul(val));
        if (key == "len") f.len = std::stoi(val);
        if (key == "sum") f.sum_ok = val == "ok";
        if (key == "payload") f.payload = text::hex_decode(val).value_or("");
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  std::vector<int> types(int connection = 0) const {
    std::vector<int> out;
    for (const auto& f : frames(connection)) out.push_back(f.type);
    return out;
  }

  std::uint16_t port = 0;
  std::string log_dir;

 private:
  pid_t pid_ = -1;
};

}  // namespace vn::wire::dameng::testing
