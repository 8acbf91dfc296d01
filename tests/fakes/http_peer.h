#pragma once

// Drives tests/fakes/http_peer.py: a scripted HTTP/1.1 peer started per test on a free loopback
// port, stopped (by its own pid) with the object. `requests()` reads what it received.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vn::testing {

class HttpPeer {
 public:
  // The certificate chain and key of a peer that speaks HTTPS.
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };
  // "GET /path" -> [answer, ...] as http_peer.py describes.
  explicit HttpPeer(const std::map<std::string, nlohmann::json>& routes, const std::optional<Tls>& tls = {}) {
    const nlohmann::json script(routes);
    char tmpl[] = "/tmp/vn-http-peer-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::ofstream(dir_ / "script.json") << script.dump();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script_path = (dir_ / "script.json").string();
    const std::string log_path = (dir_ / "log.jsonl").string();
    std::vector<const char*> argv = {"python3", VN_HTTP_PEER, script_path.c_str(), log_path.c_str()};
    if (tls) argv.insert(argv.end(), {"--tls", tls->cert_file.c_str(), tls->key_file.c_str()});
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      throw std::runtime_error("cannot start http_peer.py");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~HttpPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A certificate authority made for one test, a second one that signed nothing the peer shows,
// and a server certificate from the first for `names` (subjectAltName entries such as
// "DNS:localhost"), all in a folder removed with the object. Keys never leave that folder.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& names) {
    char tmpl[] = "/tmp/vn-test-ca-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 ";
    const std::string quiet = " >/dev/null 2>&1";
    for (const char* ca : {"ca", "other-ca"}) {
      const std::string command = "openssl req -x509" + ec + "-subj /CN=vn-" + ca + " -keyout " + d + "/" +
                                  ca + ".key -out " + d + "/" + ca + ".pem" + quiet;
      if (std::system(command.c_str()) != 0) fail("openssl could not make " + std::string(ca));
    }
    const std::string server = "openssl req -x509 -CA " + d + "/ca.pem -CAkey " + d + "/ca.key" + ec +
                               "-subj /CN=vn-test-server -addext basicConstraints=CA:FALSE -addext "
                               "subjectAltName=" +
                               names + " -keyout " + d + "/server.key -out " + d + "/server.pem" + quiet;
    if (std::system(server.c_str()) != 0) fail("openssl could not make the server certificate");
  }
  ~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string ca() const { return (dir_ / "ca.pem").string(); }
  std::string other_ca() const { return (dir_ / "other-ca.pem").string(); }
  HttpPeer::Tls server() const { return {(dir_ / "server.pem").string(), (dir_ / "server.key").string()}; }

 private:
  [[noreturn]] void fail(const std::string& why) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error(why);
  }
  std::filesystem::path dir_;
};

}  // namespace vn::testing
