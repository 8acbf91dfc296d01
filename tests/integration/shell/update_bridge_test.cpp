/*
 * Tests the update check and the download-and-install command against a local HTTPS server whose
 * files are signed by a test key. UpdateServer makes the certificates and the key, and its env
 * tells the program the manifest address, the trusted prefix, the public key and the CA file, so
 * it is built before any client. A download test puts an installer and its statement into the
 * served folder, sends the command and looks at the answer, the progress events, the update folder
 * and often a marker that the installer would write. Clients are declared after the server and so
 * end before it stops.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge_client.h"
#include "shell_env.h"

// POSIX leaves this declaration to the program. The server process is started with the test's own
// environment.
extern char** environ;

namespace vn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives the status of std::system, which is 0 only if the command ran and succeeded. The text goes
// through a shell unquoted, so the paths in it must hold no spaces or special characters.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Lower-case digits, high half of the byte first: the byte 79 (0x4f) becomes "4f". The result has
// 2 * n characters.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A local HTTPS server with a certificate from a test CA made for this run, and an Ed25519
// key that signs the installers it serves.
class UpdateServer {
 public:
  // Declared first because www is built from it, and because members are destroyed in reverse
  // order: the folder goes last, after the destructor has stopped the server that reads from it.
  ShellHome home{"update"};
  fs::path www = home.root / "www";
  int port = 0;
  std::string public_key_hex;

  UpdateServer() {
    fs::create_directories(www);
    const auto d = home.root.string();
    // Shared by both requests: a new P-256 key, stored without a passphrase because nobody is
    // there to type one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The certificate is valid for localhost as well as for the address, so the later redirect to
    // localhost can only be refused for its prefix, not for its certificate. The file must exist
    // before the third command below reads it.
    std::ofstream(home.root / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Joined by ||, so the first failure stops the chain. The order matters: the CA certificate,
    // then the server's key and request, then the server certificate, which needs the files of
    // both earlier steps.
    if (run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 1 -subj /CN=VarnitudeTestCA") != 0 ||
        run("openssl req" + ec + "-keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=127.0.0.1") !=
            0 ||
        run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/srv.pem -days 1 -extfile " + d + "/ext.cnf") != 0) {
      // A constructor cannot use the ASSERT macros, so the failure is recorded and the object
      // stays without a server: port 0, no process and no key, which the destructor allows for.
      ADD_FAILURE() << "openssl could not make the test certificates";
      return;
    }
    start();
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char pub[32];
    // Goes in as the buffer size and comes back as the key's length. An Ed25519 public key has 32
    // bytes, so the text form has 64 digits.
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &len);
    public_key_hex = hex(pub, len);
  }

  ~UpdateServer() {
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child, so the server is gone before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (key_) EVP_PKEY_free(key_);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  void put(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the whole content is on disk
    // before a request can ask for it. A file of the same name is replaced.
    std::ofstream(www / name, std::ios::binary) << content;
  }

  // The installer and, beside it, its signed statement (a newer version than the running 1.3.3).
  void put_signed(const std::string& name, const std::string& content) const {
    put(name, content);
    put(name + ".sig", statement(content));
  }

  // The signed statement of an installer: version, platform, size and SHA-256, then the
  // signature over those lines.
  std::string statement(const std::string& content, const std::string& version = "1.4.0",
                        const std::string& platform = "linux-x86_64", EVP_PKEY* key = nullptr) const {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(content.data(), content.size(), digest, &n, EVP_sha256(), nullptr);
    // The signature covers exactly these bytes, line ends included. For the content "abc" and the
    // default arguments they are the heading, "version 1.4.0", "platform linux-x86_64", "size 3"
    // and the digest in 64 digits. The signature line itself is added afterwards and is not
    // signed.
    const std::string lines = "varnitude-update 1\nversion " + version + "\nplatform " + platform +
                              "\nsize " + std::to_string(content.size()) + "\nsha256 " + hex(digest, n) +
                              "\n";
    const std::string sig = sign(lines, key);
    return lines + "signature " + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) + "\n";
  }

  // Returns the raw 64-byte signature, made with the server's own key unless another is given.
  // Ed25519 takes the message whole and hashes it itself, so no digest is named and a single call
  // does the work.
  std::string sign(const std::string& data, EVP_PKEY* key = nullptr) const {
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key ? key : key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    // Built with its length, because the signature may contain zero bytes.
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // Everything the program needs to reach and believe this server; the argument picks which served
  // path acts as the manifest. Tests change or erase entries in the returned map to set up their
  // failures.
  std::map<std::string, std::string> env(const std::string& manifest_path = "/manifest.json") const {
    auto e = home.env_with_opener();
    e["VARNITUDE_UPDATE_MANIFEST_URL"] = url(manifest_path);
    // The slash at the end belongs to the prefix: without it, an address that merely goes on after
    // the port number would match too.
    e["VARNITUDE_UPDATE_TRUSTED_PREFIXES"] = url("/");
    e["VARNITUDE_UPDATE_PUBLIC_KEY"] = public_key_hex;
    e["VARNITUDE_UPDATE_CA_FILE"] = (home.root / "ca.pem").string();
    return e;
  }

 private:
  // Kept apart from the constructor because the ASSERT macros return from the function they stand
  // in, which has to return void. A failure here leaves start only.
  void start() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, through which the script
    // reports its port. The child has no use for the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string root = www.string(), cert = (home.root / "srv.pem").string(),
                      key = (home.root / "srv.key").string();
    // A copy, because argv wants writable characters. The strings that argv points into must live
    // until the spawn call returns.
    std::string script = HTTPS_SERVER_SCRIPT;
    char* argv[] = {const_cast<char*>("python3"),    script.data(),
                    const_cast<char*>(root.c_str()), const_cast<char*>(cert.c_str()),
                    const_cast<char*>(key.c_str()),  nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Read byte by byte up to the first line end, which also makes the test wait until the server
    // reports. The parent has closed its own write end, so a child that dies early ends the loop
    // instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Text without a leading number gives 0, so an empty line fails the check below.
    port = std::atoi(line.c_str());
    ASSERT_GT(port, 0) << "the test HTTPS server did not start";
  }

  pid_t pid_ = -1;
  EVP_PKEY* key_ = nullptr;
};

// Picks the payloads of one kind of event from the lines the client collected, in the order they
// arrived, which the tests rely on for the first and last event. Parsing without exceptions turns
// a line that is not JSON into a value that is no object, so it is skipped.
std::vector<json> events_named(const BridgeClient& bridge, const std::string& name) {
  std::vector<json> out;
  for (const auto& line : bridge.others) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == name) out.push_back(j["payload"]);
  }
  return out;
}

TEST(UpdateCheck, ComparesTheManifestWithTheRunningVersion) {
  UpdateServer server;
  // The spaces around the version are ignored for the comparison, where 1.3.4 is newer than 1.3.3,
  // but come back unchanged in latest_version. The unknown member must not spoil the parsing.
  server.put("manifest.json", R"({"version":" 1.3.4 ","releaseNotes":{"en-US":"Fixes"},"unknown":1,
      "downloadPage":"https://varnitude.com/download","platforms":{"linux-x86_64":"https://x/a.AppImage"}})");
  server.put("same.json", R"({"version":"1.3.3","platforms":null})");
  server.put("numeric.json", R"({"version":"1.10.0"})");
  {
    BridgeClient bridge(VARNITUDE_EXE, server.env());
    // The exact text, member order included, as the front end receives it.
    bridge.send_line(R"({"id":1,"cmd":"check_for_updates"})");
    auto line = bridge.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        R"({"id":1,"ok":{"has_update":true,"latest_version":" 1.3.4 ","current_version":"1.3.3","release_notes_zh":null,)"
        R"("release_notes_en":"Fixes","download_page":"https://varnitude.com/download","release_date":null,)"
        R"("platform_download_url":"https://x/a.AppImage"}})");
    EXPECT_EQ(bridge.finish(), 0);
  }
  // An equal version is no update, and a null platforms member yields a null address rather than
  // an error.
  BridgeClient same(VARNITUDE_EXE, server.env("/same.json"));
  auto reply = ok(same.call("check_for_updates"));
  EXPECT_EQ(reply["has_update"], false);
  EXPECT_EQ(reply["platform_download_url"], nullptr);
  EXPECT_EQ(same.finish(), 0);
  // A manifest served with 404 is still read; an HTML error page is not a manifest.
  BridgeClient not_found(VARNITUDE_EXE, server.env("/status404/manifest.json"));
  EXPECT_EQ(ok(not_found.call("check_for_updates"))["has_update"], true);
  EXPECT_EQ(not_found.finish(), 0);
  BridgeClient html(VARNITUDE_EXE, server.env("/missing.json"));
  // Searching backwards from position 0 can only match at the start, so this checks the beginning
  // and leaves the parser's own wording open.
  EXPECT_EQ(err(html.call("check_for_updates")).rfind("error decoding response body: ", 0), 0u);
  EXPECT_EQ(html.finish(), 0);
}

TEST(UpdateCheck, TransportFailuresAreLoggedAndForwarded) {
  UpdateServer server;
  auto env = server.env();
  // Nothing is expected to listen on port 1, so the connection is refused at once.
  env["VARNITUDE_UPDATE_MANIFEST_URL"] = "https://127.0.0.1:1/manifest.json";
  BridgeClient refused(VARNITUDE_EXE, env);
  const std::string text = err(refused.call("check_for_updates"));
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
  auto logs = events_named(refused, "log://log");
  // Exactly one warning is forwarded. A failure has to end the test here, since the next lines
  // index the first entry.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "WARN");
  EXPECT_EQ(logs[0]["message"], "Failed to check for updates: " + text);
  EXPECT_EQ(refused.finish(), 0);
  EXPECT_NE(read_file(server.home.data / "logs" / "varnitude.log").find("Failed to check for updates: "),
            std::string::npos);

  // A server that never answers: the overall time-out (shortened for the test) ends the check.
  env = server.env("/slow");
  env["VARNITUDE_UPDATE_CHECK_TIMEOUT_MS"] = "300";
  BridgeClient slow(VARNITUDE_EXE, env);
  EXPECT_NE(err(slow.call("check_for_updates")).find("Timeout"), std::string::npos);
  EXPECT_EQ(slow.finish(), 0);
}

TEST(UpdateDownload, RefusalsHappenBeforeAnythingIsFetched) {
  UpdateServer server;
  BridgeClient bridge(VARNITUDE_EXE, server.env());
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1/x.AppImage", "Update download must use HTTPS"},
      {"HTTPS://127.0.0.1/x.AppImage", "Update download must use HTTPS"},
      {"https://evil.example/x.AppImage", "Download URL is not from a trusted domain"},
      {"https://127.0.0.1:" + std::to_string(server.port) + ".evil/x",
       "Download URL is not from a trusted domain"},
  };
  for (const auto& [url, text] : cases)
    EXPECT_EQ(err(bridge.call("download_and_install_update", {{"downloadUrl", url}})), text);
  EXPECT_EQ(err(bridge.call("download_and_install_update", {{"downloadUrl", 7}})),
            "invalid args `downloadUrl` for command `download_and_install_update`: invalid type: integer "
            "`7`, expected "
            "a string");
  EXPECT_TRUE(events_named(bridge, "update-download-progress").empty());
  EXPECT_EQ(bridge.finish(), 0);

  // The installer served here is properly signed and its address is trusted, so the missing key is
  // the only reason left to refuse it.
  auto no_key = server.env();
  no_key.erase("VARNITUDE_UPDATE_PUBLIC_KEY");
  BridgeClient unkeyed(VARNITUDE_EXE, no_key);
  server.put_signed("a.AppImage", "#!/bin/sh\n");
  EXPECT_EQ(err(unkeyed.call("download_and_install_update", {{"downloadUrl", server.url("/a.AppImage")}})),
            "Update cannot be installed: this build has no update signing key");
  EXPECT_EQ(unkeyed.finish(), 0);
}

TEST(UpdateDownload, StreamsVerifiesAndStartsTheInstaller) {
  UpdateServer server;
  const fs::path marker = server.home.root / "installer-ran";
  // The script writes its arguments into the marker. The 40000 hash signs form one comment line,
  // which makes the file larger without changing what it does.
  const std::string installer =
      "#!/bin/sh\nprintf '%s' \"$*\" > '" + marker.string() + "'\n" + std::string(40000, '#') + "\n";
  server.put_signed("app.AppImage", installer);
  BridgeClient bridge(VARNITUDE_EXE, server.env());
  EXPECT_EQ(ok(bridge.call("download_and_install_update", {{"downloadUrl", server.url("/app.AppImage")}})),
            nullptr);
  auto events = events_named(bridge, "update-download-progress");
  // Started, at least one Progress and Finished. The checks below use the first and last entry and
  // need them to exist.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            json::parse(R"({"event":"Started","content_length":)" + std::to_string(installer.size()) + "}"));
  EXPECT_EQ(events.back(), json::parse(R"({"event":"Finished"})"));
  std::uint64_t last = 0;
  // Walks the events between the first and the last: with five events, i runs from 1 to 3. The
  // strict rise from 0 shows that downloaded is a running total and that no report is repeated; it
  // has to end at the full size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last);
    last = events[i]["downloaded"];
  }
  EXPECT_EQ(last, installer.size());
  // The installer runs on its own after the answer, so its marker is waited for, up to 500 times
  // 10 ms, or about five seconds.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(marker), "/UPDATE");
  const auto file = server.home.cache / "com.varnitude.app" / "updates";
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_all) << "a private folder";
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(UpdateDownload, WithoutContentLengthTheSizeIsZero) {
  UpdateServer server;
  const std::string body = std::string(20000, 'a');
  server.put("pkg.deb", body);
  // The signature is fetched from "<installer URL>.sig", here /nolength/pkg.deb.sig.
  server.put("pkg.deb.sig", server.statement(body));
  BridgeClient bridge(VARNITUDE_EXE, server.env());
  EXPECT_EQ(
      ok(bridge.call("download_and_install_update", {{"downloadUrl", server.url("/nolength/pkg.deb")}})),
      nullptr);
  auto events = events_named(bridge, "update-download-progress");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json::parse(R"({"event":"Started","content_length":0})"));
  // The entry before Finished is the last Progress. The bytes are still counted in full although
  // the length was never announced.
  EXPECT_EQ(events[events.size() - 2]["downloaded"], body.size());
  EXPECT_EQ(events[events.size() - 2]["content_length"], 0);
  const std::string opened = server.home.wait_for_opened();
  // The part of the file name after this prefix is not fixed, so only the start and the ending are
  // compared. The final line end comes from the fake opener.
  const std::string folder =
      (server.home.cache / "com.varnitude.app" / "updates" / "Varnitude_update_").string();
  EXPECT_EQ(opened.rfind(folder, 0), 0u) << "a package goes to the system opener: " << opened;
  EXPECT_TRUE(opened.ends_with(".deb\n")) << opened;
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(UpdateDownload, FailuresEndWithoutStartingAnything) {
  UpdateServer server;
  const fs::path marker = server.home.root / "installer-ran";
  const std::string installer = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  server.put("bad.AppImage", installer);
  // A genuine signature over a text one byte longer than the served file: the statement itself is
  // accepted, and only the comparison with the downloaded bytes can fail.
  server.put("bad.AppImage.sig", server.statement(installer + " "));
  // Only the statement exists, so the signature step succeeds and the 404 comes from the
  // installer's own request.
  server.put("missing.AppImage.sig", server.statement(installer));
  BridgeClient bridge(VARNITUDE_EXE, server.env());

  EXPECT_EQ(
      err(bridge.call("download_and_install_update", {{"downloadUrl", server.url("/missing.AppImage")}})),
      "Download failed with status: 404 Not Found");
  // The status is checked before the Started event is sent.
  EXPECT_TRUE(events_named(bridge, "update-download-progress").empty());

  EXPECT_EQ(err(bridge.call("download_and_install_update", {{"downloadUrl", server.url("/bad.AppImage")}})),
            "The update download does not match its signed statement");
  EXPECT_FALSE(fs::exists(marker));
  // is_empty throws for a missing folder, so this also needs the download to have created it.
  EXPECT_TRUE(fs::is_empty(server.home.cache / "com.varnitude.app" / "updates"))
      << "unverified code is removed";

  // Every redirect hop is checked against the trusted prefixes.
  const std::string away =
      server.url("/redirect/https%3A%2F%2Flocalhost%3A" + std::to_string(server.port) + "%2Fbad.AppImage");
  // The target is percent-encoded to pass as one path segment: %3A is a colon and %2F a slash. The
  // first address has the trusted prefix; the redirect leads to the same server as localhost,
  // which does not match it.
  EXPECT_EQ(err(bridge.call("download_and_install_update", {{"downloadUrl", away}})),
            "Download URL is not from a trusted domain");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(bridge.finish(), 0);
}

// The key vouches for a version, a platform and the installer's bytes together: a signed older
// release, one for another platform, a statement changed after signing or a bare signature of
// the file is refused before the installer is fetched.
TEST(UpdateDownload, OnlyASignedNewerReleaseForThisPlatformIsFetched) {
  UpdateServer server;
  const fs::path marker = server.home.root / "installer-ran";
  const std::string installer = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  // A second valid key that the program is never told about, so a statement signed with it is well
  // formed and fails only on its signature. The test owns it and frees it below.
  EVP_PKEY* other_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string tampered = server.statement(installer, "1.3.2");
  // Both versions have five characters and the first match is in the version line, so the
  // statement keeps its form and only its signature no longer fits.
  tampered.replace(tampered.find("1.3.2"), 5, "1.9.9");
  // Versions compare number by number from the left: 1.2.9 is older because 2 is below 3, whatever
  // follows, and 0.99.99 is older because of its first number. A version of two numbers, or a
  // signature without the lines it covers, is malformed rather than old.
  const std::pair<std::string, std::string> cases[] = {
      {server.statement(installer, "1.3.3"),
       "The update's version 1.3.3 is not newer than the running version 1.3.3"},
      {server.statement(installer, "1.2.9"),
       "The update's version 1.2.9 is not newer than the running version 1.3.3"},
      {server.statement(installer, "0.99.99"),
       "The update's version 0.99.99 is not newer than the running version 1.3.3"},
      {server.statement(installer, "1.4.0", "windows-x86_64"),
       "The update is for another platform: windows-x86_64"},
      {tampered, "Update signature verification failed"},
      {server.statement(installer, "1.4.0", "linux-x86_64", other_key),
       "Update signature verification failed"},
      {server.sign(installer), "Update signature is malformed"},
      {server.statement(installer, "1.4"), "Update signature is malformed"},
  };
  BridgeClient bridge(VARNITUDE_EXE, server.env());
  int i = 0;
  for (const auto& [sig, text] : cases) {
    // Each case gets its own file name, so no answer can come from the files of the case before.
    const std::string name = "old" + std::to_string(i++) + ".AppImage";
    server.put(name, installer);
    server.put(name + ".sig", sig);
    EXPECT_EQ(err(bridge.call("download_and_install_update", {{"downloadUrl", server.url("/" + name)}})),
              text);
  }
  EVP_PKEY_free(other_key);
  EXPECT_TRUE(events_named(bridge, "update-download-progress").empty()) << "no installer was fetched";
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(bridge.finish(), 0);
}

// Whatever way a download fails, its file is gone afterwards, and no more than the signed size
// is written.
TEST(UpdateDownload, AFailedDownloadLeavesNoFile) {
  UpdateServer server;
  const std::string installer = "#!/bin/sh\n" + std::string(100000, '#') + "\n";
  // The signed text has 10 + 100000 + 1 = 100011 bytes and the served file 400011. Its beginning
  // matches the signed installer, so only the length gives it away.
  server.put("big.AppImage", installer + std::string(300000, '#'));
  server.put("big.AppImage.sig", server.statement(installer));
  server.put_signed("cut.AppImage", installer);
  // The path prefix selects how the server replies. With an announced length the excess could be
  // seen in advance; without one it shows only by counting the bytes as they arrive.
  const std::pair<std::string, std::string> cases[] = {
      {"/big.AppImage", "The update download is longer than its signed size"},
      {"/nolength/big.AppImage", "The update download is longer than its signed size"},
      {"/truncated/cut.AppImage", "transfer closed"},
  };
  BridgeClient bridge(VARNITUDE_EXE, server.env());
  const fs::path folder = server.home.cache / "com.varnitude.app" / "updates";
  for (const auto& [path, text] : cases) {
    const std::string got =
        err(bridge.call("download_and_install_update", {{"downloadUrl", server.url(path)}}));
    EXPECT_NE(got.find(text), std::string::npos) << path << ": " << got;
    EXPECT_TRUE(fs::is_empty(folder)) << path << ": the partial file is removed";
  }
  // Holds the events of all three downloads, so the bound of 100011 bytes applies to each of them.
  for (const auto& event : events_named(bridge, "update-download-progress")) {
    if (event["event"] == "Progress") {
      EXPECT_LE(event["downloaded"].get<std::uint64_t>(), installer.size());
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// The files of the update folder whose names end in `ending`.
std::vector<fs::path> files_ending(const fs::path& folder, const std::string& ending) {
  std::vector<fs::path> out;
  // With an error code, a folder that does not exist yet gives an empty list instead of an
  // exception; the first download may not have created it when the waiting starts.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().ends_with(ending)) out.push_back(e.path());
  return out;
}

// Waits until the update folder holds exactly one partial download with bytes in it, other than
// `other`; that file, or an empty path.
fs::path wait_for_partial(const fs::path& folder, const fs::path& other = {}) {
  // At most 1000 rounds of 10 ms, about ten seconds. The count is tested first because parts[0]
  // needs an element.
  for (int i = 0; i < 1000; ++i) {
    auto parts = files_ending(folder, ".part");
    std::error_code ec;
    if (parts.size() == 1 && parts[0] != other && fs::file_size(parts[0], ec) > 0) return parts[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A download cut short by the end of its process leaves its partial file, which the next start
// removes unless another process is still writing it; one whose client went away (its input
// closed) stops and starts nothing.
TEST(UpdateDownload, AnInterruptedDownloadLeavesNothingBehind) {
  UpdateServer server;
  const fs::path marker = server.home.root / "installer-ran";
  const std::string installer =
      "#!/bin/sh\ntouch '" + marker.string() + "'\n" + std::string(200000, '#') + "\n";
  server.put_signed("held.AppImage", installer);
  const fs::path folder = server.home.cache / "com.varnitude.app" / "updates";
  const nlohmann::json args = {{"downloadUrl", server.url("/stalled/held.AppImage")}};
  // Sent as a raw line rather than through call, which would wait for an answer while the server
  // holds back the rest of the file.
  const std::string request =
      nlohmann::json{{"id", 1}, {"cmd", "download_and_install_update"}, {"args", args}}.dump();

  fs::path left;
  {
    BridgeClient killed(VARNITUDE_EXE, server.env());
    killed.send_line(request);
    left = wait_for_partial(folder);
    ASSERT_FALSE(left.empty()) << "the download is under way";
    ::kill(killed.pid(), SIGKILL);
    // SIGKILL cannot be caught, so the program gets no chance to clean up. The expected value is
    // 128 + 9 = 137.
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(left)) << "a killed download leaves its file";

  // The next start removes it, and then downloads one of its own.
  BridgeClient writing(VARNITUDE_EXE, server.env());
  writing.send_line(request);
  // Returns only when a single partial file is there and it is not the old one, so the old file
  // must be gone and the new download under way.
  const fs::path written = wait_for_partial(folder, left);
  ASSERT_FALSE(written.empty());
  EXPECT_FALSE(fs::exists(left)) << "the abandoned file went at the next start";
  {
    BridgeClient next(VARNITUDE_EXE, server.env());
    // The answer shows that start-up, where old partial files are removed, is over. Looking for
    // the file before that would prove nothing.
    EXPECT_TRUE(ok(next.call("get_app_version")).is_string()) << "the start is done";
    EXPECT_TRUE(fs::exists(written)) << "a file being written stays";
    EXPECT_EQ(next.finish(), 0);
  }

  // The input ends while the download waits for the rest of the file.
  EXPECT_EQ(writing.finish(), 0);
  // Gives an installer started by mistake the time to write its marker; an immediate check could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker)) << "no installer started without a client";
  EXPECT_TRUE(fs::is_empty(folder)) << "the stopped download's file is removed";
}

// A reply that never ends is cut off at a small bound, long before any time-out.
TEST(UpdateDownload, EndlessManifestAndSignatureRepliesAreCutOff) {
  UpdateServer server;
  BridgeClient check(VARNITUDE_EXE, server.env("/endless/manifest.json"));
  EXPECT_EQ(err(check.call("check_for_updates")), "The update manifest is longer than 65536 bytes");
  EXPECT_TRUE(events_named(check, "log://log").empty()) << "a reply came: no transport warning";
  EXPECT_EQ(check.finish(), 0);
  // No installer or statement is put on the server: the signature is fetched first, so its endless
  // reply alone ends the command, at its own smaller bound of 4096 bytes.
  BridgeClient download(VARNITUDE_EXE, server.env());
  EXPECT_EQ(
      err(download.call("download_and_install_update", {{"downloadUrl", server.url("/endless/a.AppImage")}})),
      "Failed to download the update signature: longer than 4096 bytes");
  EXPECT_EQ(download.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
