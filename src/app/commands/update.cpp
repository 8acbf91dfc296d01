/*
 * Checks for a newer release, and downloads, verifies and starts its installer. A check fetches
 * the JSON manifest and compares versions. An install first fetches a signed statement kept next
 * to the installer, which must name a newer version for this platform; its size and hash then
 * limit and check the download, written to a private folder under a .part name. Only a matching
 * file gets its final name and is started; on failure it is removed. Both jobs go through
 * run_blocking, and a process runs one download at a time.
 */
#include "app/commands/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/services.h"
#include "log/log.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runtime/blocking.h"
#include "text/debug_form.h"
#include "text/hex.h"
#include "text/utf8.h"

#ifndef VN_UPDATE_MANIFEST_URL
// This value and the three below are defaults: a build that defines the macro itself overrides
// them. update_settings copies them into the settings of each job.
#define VN_UPDATE_MANIFEST_URL "https://varnitude.com/versions/varnitude.json"
#endif
#ifndef VN_UPDATE_TRUSTED_PREFIXES
// split_prefixes takes this apart at semicolons and white space. An entry should end in a slash:
// check_update_url compares leading text only, so one that stopped at the host name would also
// match a longer host name beginning the same way.
#define VN_UPDATE_TRUSTED_PREFIXES "https://varnitude.com/;https://www.varnitude.com/"
#endif
#ifndef VN_UPDATE_PUBLIC_KEY
#define VN_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VN_UPDATE_ENV_OVERRIDES
// With 0 the environment reads in update_settings are compiled out, which leaves the env helper
// without a caller.
#define VN_UPDATE_ENV_OVERRIDES 0
#endif

namespace vn::json {

void Codec<app::update::PlatformUrls>::write(Writer& w, const app::update::PlatformUrls& v) {
  w.begin_object();
  for (const auto& [key, url] : v.urls) {
    w.key(key);
    w.write_string(url);
  }
  w.end_object();
}

Result<void> Codec<app::update::PlatformUrls>::read(Reader& r, app::update::PlatformUrls& out) {
  // Emptied first, so addresses from an earlier use of the object do not survive this read.
  out.urls.clear();
  VN_TRY(r.open(false, true, "a map"));
  bool first = true;
  std::string key;
  while (VN_TRY(r.next_key(first, key))) {
    VN_TRY(r.object_colon());
    std::string url;
    VN_TRY(r.read_string(url, "a string"));
    out.urls[key] = std::move(url);  // a repeated platform keeps its later address
  }
  r.leave();
  return r.end_map();
}

}  // namespace vn::json

namespace vn::app::update {
namespace {

constexpr std::string_view kLogTarget = "varnitude_lib::commands::settings";
// For the manifest the library follows up to ten redirects. The loops for the signature and the
// installer make at most ten requests, which is nine redirects followed.
constexpr int kMaxRedirects = 10;
// The manifest and the signed statement are small; a longer reply is not read to its end.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr std::size_t kMaxSignatureBytes = 4096;

// Cuts at each separator and drops empty pieces, so "a; b;" gives "a" and "b". An empty entry must
// not get through: every text starts with the empty prefix, and check_update_url would then accept
// any https address.
std::vector<std::string> split_prefixes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto sep = text.find_first_of("; \n\t");
    auto piece = text.substr(0, sep);
    if (!piece.empty()) out.emplace_back(piece);
    // Ends the loop at the last piece. Without it sep + 1 would wrap to 0, nothing would be
    // removed and the loop would never finish.
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

// A variable set to empty text counts as unset, so it does not replace a built-in value.
[[maybe_unused]] std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Reads one part of a version as an unsigned 32-bit number. One leading plus and leading zeros are
// accepted, so "+07" gives 7; empty text, a plus alone or any other character fails.
bool parse_piece(std::string_view piece, std::uint32_t& out) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit: value is at most 4294967295 before a step, so ten times that plus
    // nine still fits in 64 bits. The text 4294967296 is refused at its last digit.
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// The library's global setup should run once, and two jobs on different threads may both be the
// first to need it.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The client's text for a failed transfer: the library's words and its detail line.
std::string curl_text(CURLcode code, const char* detail) {
  // The detail line is added only when the library filled it in, and line ends are cut off its
  // tail so that the text stays on one log line.
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    text += ": ";
    text += detail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  return text;
}

// Owns one curl handle for one request. h is null when it could not be made, so callers test it
// before use. The handle keeps the address of the error buffer in this object, which is why
// copying is off.
struct Easy {
  CURL* h = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    ensure_curl();
    h = curl_easy_init();
    if (h) curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

// Settings shared by the manifest, signature and installer requests. The https rule is set twice,
// because curl keeps separate lists for the first address and for redirects.
void common_options(Easy& e, const UpdateSettings& s, std::chrono::milliseconds connect,
                    std::chrono::milliseconds total) {
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  // curl takes a timeout of 0 as no limit, so a total that is used up becomes 1 ms and fails at
  // once. stream_installer depends on this: when earlier hops leave -20 ms, the next one must not
  // run unlimited.
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total.count())));
  // Keeps curl from using signals for its timeouts, which do not go well with several threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "Varnitude");
  if (!s.ca_file.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, s.ca_file.c_str());
}

// A body read up to `cap` bytes: the transfer stops as soon as more arrives.
struct CappedBody {
  std::size_t cap;
  std::string data;
  bool over = false;
};

// curl treats an answer other than the offered byte count as a failure, so 0 ends the transfer.
// data never grows past cap, so the subtraction cannot wrap: with a cap of 4096 and 4000 bytes
// held, 96 more fit, while 97 set over and none of them is kept.
size_t append_capped(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  if (size * n > body->cap - body->data.size()) {
    body->over = true;
    return 0;
  }
  body->data.append(data, size * n);
  return size * n;
}

// Reads at most `body.cap` bytes of a GET's body; the HTTP status is answered and not judged here.
// A longer body fails with `too_large`.
Result<long> get_capped(Easy& e, const std::string& url, CappedBody& body, std::string_view too_large) {
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, append_capped);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  // Lets curl refuse as soon as the announced length is over the cap. A reply without a length is
  // still stopped by append_capped.
  curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.cap));
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc == CURLE_FILESIZE_EXCEEDED) body.over = true;  // the announced length alone was too long
  // Tested before rc: a body cut short by append_capped also ends as a write error, whose text
  // would hide the real reason.
  if (body.over) return err(std::string(too_large));
  if (rc != CURLE_OK) return err(curl_text(rc, e.error));
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The manifest's body, redirects followed.
Result<std::string> get_manifest(const UpdateSettings& s) {
  Easy e;
  if (!e.h) return err("failed to create the HTTP client");
  common_options(e, s, s.check_connect_timeout, s.check_timeout);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  CappedBody body{kMaxManifestBytes};
  auto got = get_capped(e, s.manifest_url, body,
                        fmt::format("The update manifest is longer than {} bytes", kMaxManifestBytes));
  if (!got) {
    if (!body.over) log::warn(kLogTarget, "Failed to check for updates: {}", got.error());
    return Err{std::move(got).error()};
  }
  return std::move(body.data);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns pairs of hex digits, in either case, into bytes: "4f" gives 4 * 16 + 15 = 79. An odd
// length or one foreign character fails the whole text. Empty text gives an empty string, so
// callers check the size themselves.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// ---- the download

std::atomic<bool> g_download_running{false};

// Claims the process-wide download slot for as long as it lives. exchange answers the old value,
// so of two jobs starting together just one sees false and owns the slot. The loser must not clear
// the flag when destroyed, or a third job could start beside the running download.
struct DownloadGuard {
  bool owned = false;
  DownloadGuard() { owned = !g_download_running.exchange(true); }
  ~DownloadGuard() {
    if (owned) g_download_running.store(false);
  }
};

// Where downloaded code goes.
Result<std::filesystem::path> update_dir_path() {
  // Only absolute paths count, as a relative one would depend on the working directory. A relative
  // XDG_CACHE_HOME therefore falls through to HOME, and if that is not absolute either, there is
  // no folder and the call fails.
  std::filesystem::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return err("Failed to determine the cache folder");
  }
  return base / platform::kAppIdentifier / "updates";
}

// A private folder for downloaded code: ours, 0700, no link.
Result<std::filesystem::path> private_update_dir() {
  std::filesystem::path dir = VN_TRY(update_dir_path());
  VN_TRY(platform::create_folders(dir, 0700));
  struct stat st {};
  // lstat describes the entry itself, so a link that points to a folder fails the folder test that
  // follows.
  if (::lstat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return errf("{} is not a private folder", dir.string());
  // The folder may be an older one with wider rights. For 0755 the test gives 055, so the group
  // and other bits are taken away; the owner was checked first.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
  return dir;
}

constexpr std::string_view kTooLongText = "The update download is longer than its signed size";

// State of one request, filled by the curl callbacks and read by stream_installer afterwards. It
// owns none of its pointers and does not close fd, which passes to the PartialFile once the
// transfer ends. failure holds a callback's own reason for stopping, because curl would report
// just a write error or an abort.
struct Download {
  AppServices* services = nullptr;
  std::filesystem::path file;
  int fd = -1;
  std::uint64_t limit = 0;  // the signed size: no more is written
  EVP_MD_CTX* sha256 = nullptr;
  std::uint64_t content_length = 0;
  std::uint64_t downloaded = 0;
  long status = 0;
  bool redirect = false;
  bool started = false;
  std::optional<std::string> failure;  // why the transfer was stopped from a callback
  CURL* h = nullptr;
};

constexpr std::string_view kClientGoneText = "The update download was stopped: its client is gone";

// Whether the program's client went away (the input of `serve --stdio` ended): an installer
// started then would run with nobody to see it.
bool client_gone(const AppServices* services) {
  return services != nullptr && services->client_gone.is_cancelled();
}

// Without services or an emitter the event is dropped and the download goes on.
void emit(AppServices* services, std::string payload) {
  if (services && services->events) services->events->emit(kDownloadProgressEvent, std::move(payload));
}

// A length of 0 stands for one the server did not announce. The doubled braces are fmt's way to
// write single ones, and only a number is filled in, so the JSON needs no escaping.
std::string started_payload(std::uint64_t length) {
  return fmt::format(R"({{"event":"Started","content_length":{}}})", length);
}
std::string progress_payload(std::uint64_t downloaded, std::uint64_t length) {
  return fmt::format(R"({{"event":"Progress","downloaded":{},"content_length":{}}})", downloaded, length);
}

// Tells whether the open descriptor and the path still mean the same file, by device and inode
// number. A path that was deleted or replaced since the open gives false.
bool same_file(int fd, const std::filesystem::path& file) {
  struct stat open_st {}, path_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(file.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

Result<int> create_fresh_file(const std::filesystem::path& file) {
  // The folder is private; an old file of the same name is replaced by a new, exclusive one.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
  // O_EXCL makes this fail if another file took the name after the unlink. Mode 0600 leaves the
  // file without an execute bit; start_installer adds it for a file that is run directly.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(os_error_text(errno));
  // Held while the file is written: a start meanwhile leaves it alone (remove_abandoned_downloads).
  // One that took the file between its creation and this lock has removed it, which the check
  // after the lock tells.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, file)) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return err(e != 0 && e != EWOULDBLOCK ? os_error_text(e) : std::string("the download's file was removed"));
  }
  return fd;
}

// Runs at the end of each response's header block: decides what the body is.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * n);
  // curl delivers one header line per call. Only the empty line matters, as the whole block has
  // been read by then and status and length can be asked for.
  if (line != "\r\n" && line != "\n") return size * n;
  curl_easy_getinfo(d->h, CURLINFO_RESPONSE_CODE, &d->status);
  if (d->status >= 300 && d->status < 400) {
    d->redirect = true;
    return size * n;
  }
  if (d->status < 200 || d->status > 299) return size * n;  // judged after the transfer
  // curl answers -1 when the length is unknown, which becomes 0 below. That passes the limit test
  // here, and on_body then holds the limit as the data arrives.
  curl_off_t length = -1;
  curl_easy_getinfo(d->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  d->content_length = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  if (d->content_length > d->limit) {
    d->failure = std::string(kTooLongText);
    return 0;
  }
  emit(d->services, started_payload(d->content_length));
  d->started = true;
  auto fd = create_fresh_file(d->file);
  if (!fd) {
    d->failure = fd.error();
    return 0;
  }
  d->fd = *fd;
  return size * n;
}

// Hashes one chunk and appends it to the file. Any answer other than total makes curl stop with a
// write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t total = size * n;
  if (d->redirect) return total;  // a redirect's own body is dropped
  // An error page is not stored: the transfer stops here, and stream_installer reports the status
  // instead.
  if (d->status < 200 || d->status > 299) return 0;
  if (d->fd < 0) return 0;
  // downloaded never exceeds limit, so the subtraction cannot wrap. With a limit of 1000 and 900
  // bytes written, a chunk of 100 passes, while one of 101 fails before any of it is written.
  if (total > d->limit - d->downloaded) {
    d->failure = std::string(kTooLongText);
    return 0;
  }
  EVP_DigestUpdate(d->sha256, data, total);
  size_t done = 0;
  // write may take fewer bytes than asked, so the rest is offered again; a call interrupted by a
  // signal is repeated.
  while (done < total) {
    ssize_t w = ::write(d->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      d->failure = os_error_text(errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  d->downloaded += total;
  emit(d->services, progress_payload(d->downloaded, d->content_length));
  return total;
}

// Called by the library while a transfer runs (at least once a second, data or not).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  if (!client_gone(d->services)) return 0;
  d->failure = std::string(kClientGoneText);
  // A non-zero answer makes curl abort, and the text stored above then replaces curl's own
  // message.
  return 1;
}

// Frees the hash context on every way out of a round. The allocation may fail and leave ctx null,
// so it is tested before use; freeing null is allowed.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// The downloaded file, removed unless it is kept: a failed download leaves nothing behind. While
// it is written it bears the ending ".part" and its writer holds a lock on it (`fd`), so that
// one left by a process that ended mid-way (killed, or quit at once) is known for what it is and
// removed at the next start.
struct PartialFile {
  std::filesystem::path path;
  int fd = -1;  // the written file, locked, until it has its own name
  bool keep = false;
  explicit PartialFile(std::filesystem::path file) : path(std::move(file)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // The name is removed while the lock is still held. The other way round, another process could
  // act on the free file between the two steps.
  ~PartialFile() {
    if (!keep) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
  // The complete file takes its own name; the lock goes with the ".part" name.
  Result<void> rename_to(const std::filesystem::path& name) {
    // On failure path keeps the .part name, so the destructor removes the file that is really
    // there.
    if (::rename(path.c_str(), name.c_str()) != 0) return err(os_error_text(errno));
    // From here the destructor removes the file under its final name, unless keep is set.
    path = name;
    // Linux refuses to execute a file that is open for writing, so the descriptor must be closed
    // before start_installer runs it. exchange leaves -1 behind, which keeps the destructor from
    // closing it again.
    if (fd >= 0) ::close(std::exchange(fd, -1));
    return ok();
  }
};

constexpr std::string_view kDownloadPrefix = "Varnitude_update_";
constexpr std::string_view kPartialEnding = ".part";

// Streams the installer into `file`, checking every redirect hop against the trusted prefixes,
// writing no more than the signed size and checking the bytes against the signed hash.
Result<void> stream_installer(AppServices* services, std::string url, PartialFile& file,
                              const UpdateSettings& s, const SignedUpdate& expected) {
  // One deadline spans all hops, so a chain of redirects cannot stretch the timeout: with 600 s
  // allowed and 40 s spent, the next request gets 560 s.
  const auto deadline = std::chrono::steady_clock::now() + s.download_timeout;
  for (int hop = 0;; ++hop) {
    Easy e;
    if (!e.h) return err("failed to create the HTTP client");
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    common_options(e, s, s.download_connect_timeout, left);
    // Made anew in each round, so the final digest covers the installer's bytes alone.
    DigestContext sha256;
    if (sha256.ctx == nullptr || EVP_DigestInit_ex(sha256.ctx, EVP_sha256(), nullptr) != 1)
      return err("failed to start the update's hash");
    Download d;
    d.services = services;
    d.file = file.path;
    d.limit = expected.size;
    d.sha256 = sha256.ctx;
    d.h = e.h;
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    // Redirects are left to this loop, as curl would follow one without asking check_update_url
    // about its target.
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &d);
    // curl calls the progress function only when this is 0; otherwise a vanished client would not
    // stop the transfer.
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(e.h);
    if (d.fd >= 0) {  // the file keeps its lock until it is renamed or removed
      if (file.fd >= 0) ::close(file.fd);
      file.fd = d.fd;
    }
    if (d.failure) return err(*d.failure);
    // A write error with a status outside 2xx is on_body turning down an error page, not a broken
    // transfer. A 404 with a body thus gets past this test and is reported further down by its
    // status.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (d.status < 200 || d.status > 299) && !d.redirect)) {
      auto text = curl_text(rc, e.error);
      if (!d.started) log::error(kLogTarget, "Failed to download update: {}", text);
      return err(text);
    }
    if (d.redirect) {
      char* location = nullptr;
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr)
        return err(fmt::format("Download failed with status: {}", status_text(d.status)));
      // hop starts at 0, so the tenth redirect in a row, met at hop 9, is the one that fails.
      if (hop + 1 >= kMaxRedirects) return err("Too many redirects while downloading the update");
      // Copied into the string, because curl owns the text and frees it with the handle at the end
      // of this round.
      url = location;
      VN_TRY(check_update_url(url, s.trusted_prefixes));
      continue;
    }
    if (d.status < 200 || d.status > 299) {
      auto text = fmt::format("Download failed with status: {}", status_text(d.status));
      log::error(kLogTarget, "{}", text);
      return err(text);
    }
    if (!d.started) {  // the header callback did not see the end of the headers
      emit(services, started_payload(0));
      if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
      file.fd = VN_TRY(create_fresh_file(file.path));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(sha256.ctx, digest, &digest_size);
    // The limit only stops a download that is too long, so a short one is caught here by asking
    // for the exact size. The hash then covers the content.
    if (d.downloaded != expected.size ||
        text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size)) !=
            expected.sha256_hex)
      return err("The update download does not match its signed statement");
    return ok();
  }
}

// Fetches `<installer URL>.sig`, following only trusted hops.
Result<std::string> fetch_signature(std::string url, const UpdateSettings& s) {
  for (int hop = 0; hop < kMaxRedirects; ++hop) {
    // Placed at the top of the loop so that the first address and each redirect target pass the
    // same test before they are requested.
    VN_TRY(check_update_url(url, s.trusted_prefixes));
    Easy e;
    if (!e.h) return err("failed to create the HTTP client");
    common_options(e, s, s.download_connect_timeout, s.check_timeout);
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
    CappedBody body{kMaxSignatureBytes};
    auto got = get_capped(e, url, body, fmt::format("longer than {} bytes", kMaxSignatureBytes));
    if (!got) return errf("Failed to download the update signature: {}", got.error());
    const long status = *got;
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) break;
      url = location;
      continue;
    }
    if (status < 200 || status > 299) {
      return errf("Failed to download the update signature: status {}", status_text(status));
    }
    return std::move(body.data);
  }
  return err("Failed to download the update signature: too many redirects");
}

Result<void> start_installer(const std::filesystem::path& file, std::string_view extension) {
  // An AppImage or a bare executable is run directly; a package goes to the system's
  // opener (the package manager's front end).
  if (extension == "AppImage" || extension == "bin") {
    // The download was created without an execute bit, so it could not be started without this.
    if (::chmod(file.c_str(), 0700) != 0) return err(os_error_text(errno));
    return platform::spawn_detached(file.string(), {"/UPDATE"});
  }
  return platform::open_with_default_program(file.string());
}

}  // namespace

// Builds the settings anew on each call, so a job works on its own copy from start to end.
UpdateSettings update_settings() {
  UpdateSettings s;
  s.manifest_url = VN_UPDATE_MANIFEST_URL;
  s.trusted_prefixes = split_prefixes(VN_UPDATE_TRUSTED_PREFIXES);
  s.public_key_hex = VN_UPDATE_PUBLIC_KEY;
#if VN_UPDATE_ENV_OVERRIDES
  // For the tests' local HTTPS server only; release builds turn this off.
  if (auto v = env("VARNITUDE_UPDATE_MANIFEST_URL")) s.manifest_url = *v;
  if (auto v = env("VARNITUDE_UPDATE_TRUSTED_PREFIXES")) s.trusted_prefixes = split_prefixes(*v);
  if (auto v = env("VARNITUDE_UPDATE_PUBLIC_KEY")) s.public_key_hex = *v;
  if (auto v = env("VARNITUDE_UPDATE_CA_FILE")) s.ca_file = *v;
  if (auto v = env("VARNITUDE_UPDATE_CHECK_TIMEOUT_MS")) {
    // Text that is not a number gives 0, which common_options raises to 1 ms.
    s.check_timeout = std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
  }
#endif
  return s;
}

// Accepts exactly three numbers between dots. "1.2.3" gives 1, 2 and 3; "1.2" ends with a count of
// 2 and fails, and so do "1..3" with its empty part and "1.2.3-beta", whose last part is not a
// number.
std::optional<VersionTriple> parse_dotted_version(std::string_view text) {
  std::uint32_t parts[3];
  std::size_t count = 0;
  while (true) {
    auto dot = text.find('.');
    // Refuses a fourth part before it is stored, since parts has room for three.
    if (count == 3) return std::nullopt;
    if (!parse_piece(text.substr(0, dot), parts[count])) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

// The scheme is tested apart from the list, so an entry without https cannot let a plain address
// in. The comparison is case-sensitive, and an empty list refuses every address.
Result<void> check_update_url(std::string_view url, const std::vector<std::string>& trusted_prefixes) {
  if (!url.starts_with("https://")) return err("Update download must use HTTPS");
  for (const auto& prefix : trusted_prefixes) {
    if (url.starts_with(prefix)) return ok();
  }
  return err("Download URL is not from a trusted domain");
}

Result<VersionInfo> decode_version_info(std::string_view body) {
  auto decoded = json::from_text<VersionInfo>(body);
  if (!decoded) return errf("error decoding response body: {}", decoded.error());
  return std::move(decoded).value();
}

// The architecture is fixed when the program is built, giving for example "linux-x86_64". The same
// text is looked up in the manifest and compared with the platform in the signed statement, so all
// three must agree to the letter.
std::string platform_key() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("linux-") + arch;
}

// Compares parsed versions and not text. When either side does not parse, has_update is false and
// no error is raised, so a malformed manifest version looks like no update; the log line shows
// both parsed forms.
UpdateCheckResult compare_with_manifest(std::string_view current_version, const VersionInfo& manifest) {
  const std::string_view current_trimmed = text::trim(current_version);
  const std::string_view latest_trimmed = text::trim(manifest.version);
  const auto current = parse_dotted_version(current_trimmed);
  const auto latest = parse_dotted_version(latest_trimmed);
  log::info(kLogTarget, "Update check: current='{}' ({}) vs remote='{}' ({})", current_version,
            text::debug_form(current), manifest.version, text::debug_form(latest));

  UpdateCheckResult r;
  r.has_update = current_trimmed != latest_trimmed && current && latest && *latest > *current;
  r.latest_version = manifest.version;
  r.current_version = std::string(current_version);
  if (manifest.release_notes) {
    r.release_notes_zh = manifest.release_notes->zh_cn;
    r.release_notes_en = manifest.release_notes->en_us;
  }
  r.download_page = manifest.download_page;
  r.release_date = manifest.release_date;
  if (manifest.platforms) {
    // Without an entry for this platform the address stays unset, although has_update may still be
    // true.
    if (auto it = manifest.platforms->urls.find(platform_key()); it != manifest.platforms->urls.end()) {
      r.platform_download_url = it->second;
    }
  }
  return r;
}

// Asks for a dot right before the ending, so "app.deb" gives "deb" but "mydeb" gives "bin". Case
// counts, and an address with a query after the ending also gives "bin". start_installer chooses
// by this value whether to run the file or open it.
std::string installer_extension(std::string_view url) {
  for (std::string_view ext : {"exe", "dmg", "deb", "rpm", "AppImage"}) {
    if (url.size() > ext.size() && url.ends_with(ext) && url[url.size() - ext.size() - 1] == '.') {
      return std::string(ext);
    }
  }
  return "bin";
}

std::string status_text(long code) { return net::http_status_text(code); }

// Checks an Ed25519 signature over data. The key is 32 bytes written as hex; the signature may be
// 64 raw bytes or the same as hex, which is why the length is looked at before decoding.
Result<void> verify_signature(std::string_view public_key_hex, std::string_view data,
                              std::string_view signature) {
  auto key = from_hex(text::trim(public_key_hex));
  if (!key || key->size() != 32) return err("The built-in update signing key is invalid");
  std::string sig(signature);
  if (sig.size() != 64) {
    auto decoded = from_hex(text::trim(signature));
    if (!decoded || decoded->size() != 64) return err("Update signature is malformed");
    sig = *decoded;
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (pkey == nullptr) return err("The built-in update signing key is invalid");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the data is checked in one call. Only 1
  // means a match, as OpenSSL reports other failures with 0 or a negative number.
  bool valid = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
               EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!valid) return err("Update signature verification failed");
  return ok();
}

// Splits the text into a statement and its signature, verifies the first against the second and
// only then parses it. The lines must come in the fixed order varnitude-update, version, platform,
// size, sha256, each as a key, one space and a value.
Result<SignedUpdate> read_signed_update(std::string_view public_key_hex, std::string_view text) {
  constexpr std::string_view kMalformed = "Update signature is malformed";
  constexpr std::string_view kSignatureKey = "signature ";
  const std::size_t at = text.find(fmt::format("\n{}", kSignatureKey));
  if (at == std::string_view::npos) return err(std::string(kMalformed));
  // The line feed before "signature" belongs to the signed bytes, hence at + 1; leaving it out
  // would make a good signature fail.
  const std::string_view statement = text.substr(0, at + 1);
  std::string_view signature = text.substr(at + 1 + kSignatureKey.size());
  if (signature.ends_with('\n')) signature.remove_suffix(1);
  // 64 bytes in hex are 128 characters, so the raw form that verify_signature also takes is not
  // accepted here.
  if (signature.size() != 128) return err(std::string(kMalformed));
  VN_TRY(verify_signature(public_key_hex, statement, signature));

  // Only what the key vouched for is read.
  std::string_view rest = statement;
  // Takes the next line off rest and answers the text after its key: for "version 1.2.3" and the
  // key "version" that is "1.2.3". Each call consumes a line even when the key does not match, so
  // the calls below depend on their order.
  auto value = [&rest](std::string_view key) -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // When rest is already empty, end is npos and end + 1 wraps to 0, so nothing is removed and
    // the empty line is refused next.
    rest.remove_prefix(end + 1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') return std::nullopt;
    return line.substr(key.size() + 1);
  };
  const auto head = value("varnitude-update");
  const auto version = value("version");
  const auto platform = value("platform");
  const auto size = value("size");
  const auto sha256 = value("sha256");
  // A missing first line also differs from "1". Lines left over are refused too, so a statement
  // cannot carry fields that go unread.
  if (head != "1" || !version || !platform || !size || !sha256 || !rest.empty())
    return err(std::string(kMalformed));
  SignedUpdate out;
  const auto triple = parse_dotted_version(*version);
  if (!triple) return err(std::string(kMalformed));
  out.version = std::string(*version);
  out.triple = *triple;
  out.platform = std::string(*platform);
  // At most 19 digits: the largest such number is below the 64-bit limit of about 1.8 * 10^19, so
  // the sum below cannot overflow.
  if (size->empty() || size->size() > 19 || size->find_first_not_of("0123456789") != std::string_view::npos)
    return err(std::string(kMalformed));
  for (char c : *size) out.size = out.size * 10 + static_cast<std::uint64_t>(c - '0');
  // Upper-case digits are refused, because stream_installer compares the hash as text.
  if (sha256->size() != 64 || sha256->find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return err(std::string(kMalformed));
  out.sha256_hex = std::string(*sha256);
  return out;
}

// Deletes .part files whose writer has ended, and may run while another process is downloading, as
// that one's lock protects its file. A finished installer has no .part ending and is left alone.
// Problems are passed over without an error.
void remove_abandoned_downloads() {
  auto dir = update_dir_path();
  if (!dir) return;
  std::error_code ec;
  // With ec given, a folder that does not exist yields an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kDownloadPrefix) || !name.ends_with(kPartialEnding)) continue;
    // O_NONBLOCK keeps the open from hanging should the name belong to a pipe.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A file whose lock is free has no writer any more; the check after the lock keeps a new
    // file made under the same name since the open.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, entry.path()) && ::unlink(entry.path().c_str()) == 0) {
      log::info(kLogTarget, "Removed an update download that did not finish: {}", entry.path().string());
    }
    ::close(fd);
  }
}

}  // namespace vn::app::update

namespace vn::app::commands {

asio::awaitable<CommandResult> check_for_updates(Invocation call) {
  // Copied before the job is made, so that the job holds its own text while it runs elsewhere.
  const std::string current = call.services->app_version;
  // A named job: GCC 12 mis-destroys a closure temporary inside a co_await expression.
  auto job = [current]() -> CommandResult {
    const update::UpdateSettings s = update::update_settings();
    const auto body = VN_TRY(update::get_manifest(s));
    auto manifest = VN_TRY(update::decode_version_info(body));
    return json::to_text(update::compare_with_manifest(current, manifest));
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<CommandResult> download_and_install_update(Invocation call) {
  auto url = VN_CO_TRY(call.args.required<std::string>("downloadUrl"));
  // The job keeps this bare pointer for events and for the client check, so the services have to
  // outlive it.
  AppServices* services = call.services;
  const std::string current = services->app_version;
  // A named job: GCC 12 mis-destroys a closure temporary inside a co_await expression.
  auto job = [url = std::move(url), services, current]() -> CommandResult {
    const update::UpdateSettings s = update::update_settings();
    VN_TRY(update::check_update_url(url, s.trusted_prefixes));
    // Downloaded code is started only after its signature checks out against the built-in key.
    if (text::trim(s.public_key_hex).empty()) {
      return err("Update cannot be installed: this build has no update signing key");
    }
    // Lives inside the job, so the slot stays taken until the installer has been started or the
    // job has failed.
    update::DownloadGuard guard;
    if (!guard.owned) return err("An update download is already in progress");

    // The signed statement comes first: nothing is downloaded that it does not name as a newer
    // release for this platform.
    auto signed_update = [&]() -> Result<update::SignedUpdate> {
      auto text = VN_TRY(update::fetch_signature(url + ".sig", s));
      auto statement = VN_TRY(update::read_signed_update(s.public_key_hex, text));
      if (statement.platform != update::platform_key())
        return errf("The update is for another platform: {}", statement.platform);
      // A running version that does not parse also refuses the update, as nothing can then be
      // shown to be newer. An equal version is refused too: 1.4.0 does not replace 1.4.0.
      const auto running = update::parse_dotted_version(text::trim(current));
      if (!running || statement.triple <= *running) {
        return errf("The update's version {} is not newer than the running version {}", statement.version,
                    current);
      }
      return statement;
    }();
    if (!signed_update) {
      log::error(update::kLogTarget, "{}", signed_update.error());
      return Err{std::move(signed_update).error()};
    }

    log::info(update::kLogTarget, "Starting update download from: {}", url);
    const std::string extension = update::installer_extension(url);
    auto dir = VN_TRY(update::private_update_dir());
    // The process number keeps two running copies of the program apart. For process 4242 and a deb
    // file the name is Varnitude_update_4242.deb, with .part added while it is written.
    const auto installer = dir / fmt::format("{}{}.{}", update::kDownloadPrefix, ::getpid(), extension);
    update::PartialFile file{installer.string() + std::string(update::kPartialEnding)};

    VN_TRY(update::stream_installer(services, url, file, s, *signed_update));
    VN_TRY(file.rename_to(installer));
    // Marks the end of the download only; starting the installer may still fail after listeners
    // have seen this.
    update::emit(services, R"({"event":"Finished"})");
    log::info(update::kLogTarget, "Update downloaded to: {}", file.path.string());
    // Asked once more, because the client may have left after the last progress call. The return
    // removes the finished file.
    if (update::client_gone(services)) return err(std::string(update::kClientGoneText));
    VN_TRY(update::start_installer(file.path, extension));
    // Set last, so each earlier return, a failed start included, lets PartialFile delete the
    // installer.
    file.keep = true;
    return null_reply();
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace vn::app::commands
