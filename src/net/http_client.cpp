/*
 * Runs one HTTP request per Transfer by driving libcurl's multi-socket interface from Asio.
 * http_request starts the transfer on its strand: it builds the URL, sets up the handles, arms the
 * clock, looks up the one name needed and then lets libcurl ask for socket and timer waits. A wait
 * that succeeds feeds back into action, until libcurl reports completion, the clock runs out or
 * the caller cancels. The first of these frees the libcurl handles and delivers the outcome once.
 * The remaining functions build URLs and request settings and word statuses and durations.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/growing_text.h"
#include "net/io_error.h"
#include "net/resolver.h"
#include "net/socks5_client.h"

namespace vn::net {
namespace {

using Clock = std::chrono::steady_clock;

// request_url and a transfer's setup can get here from several threads; the once flag lets one
// call run while the others wait for it to finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A host that cannot change what the URL says: no delimiters, blanks or control bytes.
bool host_is_plain(std::string_view host) {
  // The host is pasted into the URL text, so a slash would start the path and an @ would turn what
  // precedes it into a login. A colon passes, because a bare IPv6 address contains it.
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

// "host:port" with a usable port; an IPv6 host in brackets.
bool proxy_address_is_plain(std::string_view addr) {
  // The last colon splits the port off, so the colons of an IPv6 host stay with the host:
  // "[::1]:1080" gives "[::1]" and "1080".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == addr.size()) return false;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check below.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  // A colon left in an unbracketed host means a bare IPv6 address, whose end cannot be told from
  // the port: "::1:1080" is refused.
  return host_is_plain(host) && host.find(':') == std::string_view::npos;
}

std::string bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos && host.front() != '[') return fmt::format("[{}]", host);
  return std::string(host);
}

// The cause of a failed exchange in the system's words, as every other connect path reports it.
std::string failure_cause(CURLcode rc, const char* detail, long os_errno, bool proxied) {
  // For connect, send and receive failures the system's error number is preferred, and libcurl's
  // wording is used when it is 0. `detail` is the transfer's error buffer, empty when libcurl
  // wrote nothing.
  std::string text;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      text = "failed to lookup address information: Name or service not known";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      text = "SOCKS5 proxy: failed to lookup address information: Name or service not known";
      break;
    case CURLE_COULDNT_CONNECT:
      text = os_errno != 0 ? os_error_text(static_cast<int>(os_errno)) : std::string(curl_easy_strerror(rc));
      if (proxied) text = "SOCKS5 proxy unreachable: " + text;
      break;
    case CURLE_PROXY:
      text = fmt::format("SOCKS5 proxy: {}", detail[0] != '\0' ? detail : curl_easy_strerror(rc));
      break;
    case CURLE_GOT_NOTHING:
      text = "the server closed the connection without answering";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      text = os_errno != 0 ? os_error_text(static_cast<int>(os_errno))
                           : fmt::format("{}: {}", curl_easy_strerror(rc), detail);
      break;
    default:
      text = detail[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), detail)
                               : std::string(curl_easy_strerror(rc));
  }
  return text;
}

// The value of a `Content-Length` header line, when it is one with a usable number.
std::optional<std::size_t> content_length(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
  }
  line.remove_prefix(kName.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::size_t value = 0;
  // Parsing stops at the line's trailing CR, so "Content-Length: 1234" gives 1234. The type is
  // unsigned, so "-1" is refused, and a number too large for it reports an error and counts as no
  // length at all.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return value;
}

using Completion = std::function<void(std::exception_ptr, HttpOutcome)>;

// One request on its own strand. Every member is touched on the strand only.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::any_io_executor executor, HttpRequest request)
      : strand_(asio::make_strand(executor)),
        request_(std::move(request)),
        curl_timer_(strand_),
        clock_timer_(strand_),
        body_(request_.body_cap) {}

  ~Transfer() { cleanup(); }

  // Runs on the strand. A bad URL or proxy is answered before the clock or the network is touched.
  // The clock is armed before the lookup, so time spent on a slow name service counts towards the
  // limit and the head deadline.
  void start(Completion done) {
    done_ = std::move(done);
    auto url = request_url(request_);
    if (!url) return finish(HttpFailure{HttpFailureKind::send, std::move(url).error()});
    url_ = std::move(*url);
    if (auto failure = setup()) return finish(std::move(*failure));
    started_ = Clock::now();
    limit_at_ = started_ + request_.limit;
    if (request_.head_deadline) deadline_at_ = started_ + *request_.head_deadline;
    arm_clock();
    look_up();
  }

  // libcurl's own lookup runs on a thread that removing the handle joins, and that join would
  // stop the runtime's thread until a slow name service answers. So the one name libcurl would
  // look up (the server's, or the proxy's, which then resolves the server's name itself) is
  // looked up by the runtime's resolver, which a deadline gives up at once, and libcurl is
  // handed its addresses as resolved beforehand. The URL keeps the name, so TLS still checks the
  // certificate against it. An address literal needs no lookup, neither ours nor libcurl's.
  void look_up() {
    const bool proxied = request_.socks5_proxy.has_value();
    std::string host = proxied ? proxy_host_ : request_.host;
    const std::uint16_t port = proxied ? proxy_port_ : request_.port;
    if (parse_ip_literal(host)) return begin();
    lookup_host_ = host;
    // The signal lives as long as the lookup's completion, whenever the transfer goes.
    lookup_stop_ = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_slot slot = lookup_stop_->slot();
    asio::co_spawn(
        strand_, resolve(std::move(host), port),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(strand_, [weak = weak_from_this(), signal = lookup_stop_, proxied, port](
                                                   std::exception_ptr e,
                                                   Result<std::vector<Tcp::endpoint>> found) {
              auto s = weak.lock();
              // A lookup that answers after a timeout or an abort finds finished_ set and easy_
              // already freed, and must touch nothing.
              if (!s || s->finished_) return;
              s->lookup_stop_.reset();
              if (e) return s->finish(s->send_failure("the name lookup was given up"));
              if (!found) {
                return s->finish(s->send_failure(proxied ? "SOCKS5 proxy: " + std::move(found).error()
                                                         : std::move(found).error()));
              }
              std::string entry = fmt::format("{}:{}:", s->lookup_host_, port);
              for (std::size_t i = 0; i < found->size(); ++i) {
                const auto address = (*found)[i].address();
                if (i > 0) entry += ',';
                entry += address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
              }
              s->resolved_ = curl_slist_append(nullptr, entry.c_str());
              if (s->resolved_ == nullptr)
                return s->finish(HttpFailure{HttpFailureKind::build, "Failed to build HTTP client: out of memory"});
              // The option has to be in place before begin() adds the handle and libcurl starts on
              // it. The list is not copied, so it is freed in cleanup, after the handle.
              curl_easy_setopt(s->easy_, CURLOPT_RESOLVE, s->resolved_);
              s->begin();
            })));
  }

  void begin() {
    // From here libcurl reports the sockets and timeouts it wants through on_socket and on_timer.
    // CURL_SOCKET_TIMEOUT names no descriptor and just makes it start its work.
    curl_multi_add_handle(multi_, easy_);
    // The first step runs from the strand, like every later one.
    asio::post(strand_, [self = shared_from_this()] { self->action(CURL_SOCKET_TIMEOUT, 0); });
  }

  // Ends the transfer for a cancelled caller: the completion gets operation_aborted as an
  // exception, and the empty response only fills the second argument. finished_ is set before
  // cleanup so that handlers still queued do nothing.
  void abort() {
    if (finished_) return;
    finished_ = true;
    cleanup();
    deliver(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), HttpResponse{});
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  struct Watched {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int wanted = 0;
    // Counts the changes of interest. A wait remembers the number it was started under, and its
    // handler gives up on finding another one, since cancel cannot recall a handler already queued
    // with success.
    unsigned generation = 0;
  };

  // Returns the failure, or nothing when the handle is ready to be added. libcurl copies plain
  // string options, but not the error buffer, the POST body or the lists, so those live in members
  // until cleanup.
  std::optional<HttpFailure> setup() {
    global_init();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr)
      return HttpFailure{HttpFailureKind::build, "Failed to build HTTP client: out of memory"};
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request_.https ? "https" : "http");
    // A redirect is handed back as the response, with its 3xx status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // A socket has to leave Asio's descriptor before it is closed, so libcurl is made to close
    // through on_close.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (request_.socks5_proxy) {
      // "user:password@" in front of the address is the proxy login; it goes to libcurl apart
      // from the URL, so it never shows in a URL or an error text.
      const std::string& text = *request_.socks5_proxy;
      const std::string address = proxy_address_for_log(text);
      auto login = parse_proxy_address(text);
      if (!login || !proxy_address_is_plain(address))
        return HttpFailure{HttpFailureKind::build, "Invalid proxy: the address must be host:port"};
      proxy_host_ = login->host;
      proxy_port_ = login->port;
      // The h in socks5h makes the proxy resolve the server's name, so only the proxy's own name
      // is looked up on this side.
      proxy_ = "socks5h://" + address;
      curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
      if (login->username) {
        proxy_username_ = std::move(*login->username);
        proxy_password_ = login->password.value_or("");
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy_username_.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
      }
      // Every host goes through the proxy, whatever the environment's exceptions say.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    } else {
      // A direct request stays direct, whatever the environment's proxy settings say.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (request_.https && request_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request_.ca_file->c_str());
    if (request_.username) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, request_.username->c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, request_.password.value_or("").c_str());
    }
    // A header name with nothing after the colon removes that header. Otherwise libcurl may send
    // "Expect: 100-continue" with a larger body and pause for the server's go-ahead before sending
    // it.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (request_.method != "GET") {
      // CURLOPT_POST makes libcurl send a body, and a custom method replaces just the verb on the
      // wire, so PUT or DELETE takes the same path as POST.
      if (request_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // Without a JSON body the member empty_ is used, and the size 0 is set explicitly. libcurl
      // keeps the pointer rather than the bytes, so a local string would dangle here.
      const std::string& body = request_.json_body ? *request_.json_body : empty_;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      if (request_.json_body) headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    return std::nullopt;
  }

  // Called by libcurl for each piece of body. Returning anything but the full count makes it fail
  // the transfer, which done() turns into the too-large body error. With a cap of 100, 90 bytes
  // held and 20 arriving, 110 is over, so the piece is refused and the 90 are dropped.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (self->over_cap_ || self->body_.size() + n > self->request_.body_cap) {
      self->over_cap_ = true;
      self->body_.release();  // of no use now: its memory goes at once
      return 0;
    }
    self->body_.append(data, n);
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A bare CRLF ends a head. A 1xx answer such as 100 Continue has a head of its own before the
    // real one, so only a status of 200 or more counts as the response.
    if (n == 2 && data[0] == '\r' && data[1] == '\n') {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->head_ = true;
        self->response_.status = code;
        // The status was all that was wanted: the transfer ends here, its body unread.
        if (!self->request_.success_body && code <= 299) {
          // Returning 0 makes libcurl report a write error; this flag tells done() to treat it as
          // success. A status of 300 or more does not come here, so an error's body is still read.
          self->ended_at_head_ = true;
          return 0;
        }
        // A body of known length is received into room of its size; one sent without its
        // length grows in place.
        if (self->content_length_ > 0 && self->content_length_ <= self->request_.body_cap)
          self->body_.reserve(self->content_length_);
        // A body announced larger than the cap ends at its first byte.
        if (self->content_length_ > self->request_.body_cap) self->over_cap_ = true;
      }
      // A length from a 1xx head must not carry over to the next head.
      self->content_length_ = 0;
    } else if (auto length = content_length(std::string_view(data, n))) {
      self->content_length_ = *length;
    }
    return n;
  }

  // forget() takes the descriptor away from Asio before the close, since afterwards the same
  // number may be given to another socket.
  static int on_close(void* user, curl_socket_t fd) {
    static_cast<Transfer*>(user)->forget(fd);
    return ::close(fd);
  }

  // libcurl calls this when it wants a socket watched differently. The waits for the old interest
  // are cancelled and the new generation disowns those already queued; then reading, writing or
  // both are watched.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Transfer*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    auto& w = self->sockets_[fd];
    if (!w.descriptor) {
      w.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->strand_);
      asio::error_code ec;
      w.descriptor->assign(fd, ec);
      if (ec) {
        self->sockets_.erase(fd);
        return -1;
      }
    } else {
      asio::error_code ec;
      w.descriptor->cancel(ec);
    }
    w.wanted = what;
    ++w.generation;
    if (what & CURL_POLL_IN) self->watch(fd, w, asio::posix::stream_descriptor::wait_read);
    if (what & CURL_POLL_OUT) self->watch(fd, w, asio::posix::stream_descriptor::wait_write);
    return 0;
  }

  // Replaces the pending timeout; -1 from libcurl means none is wanted. Even 0 goes through the
  // timer, because libcurl must not be called again from inside its own callback. The generation
  // disowns an expiry that was already queued when the timer was changed.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Transfer*>(user);
    ++self->timer_generation_;
    self->curl_timer_.cancel();
    if (timeout_ms < 0) return 0;
    const unsigned generation = self->timer_generation_;
    self->curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->curl_timer_.async_wait([weak = self->weak_from_this(), generation](const asio::error_code& ec) {
      auto s = weak.lock();
      if (!s || ec || s->finished_ || generation != s->timer_generation_) return;
      s->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts a wait for a single event; ready() starts the next. The handler looks the entry up
  // again, because the socket may be gone by then.
  void watch(curl_socket_t fd, Watched& w, asio::posix::stream_descriptor::wait_type type) {
    const unsigned generation = w.generation;
    w.descriptor->async_wait(type,
                             [weak = weak_from_this(), fd, generation, type](const asio::error_code& ec) {
                               auto s = weak.lock();
                               if (!s || ec || s->finished_) return;
                               auto it = s->sockets_.find(fd);
                               if (it == s->sockets_.end() || it->second.generation != generation) return;
                               s->ready(fd, type);
                             });
  }

  // A socket is ready; curl may not read it dry, so while it stays ready it is served again.
  void ready(curl_socket_t fd, asio::posix::stream_descriptor::wait_type type) {
    const bool read = type == asio::posix::stream_descriptor::wait_read;
    auto it = sockets_.find(fd);
    // action may remove this socket or change its interest. In that case on_socket has already
    // dealt with it, and the entry is missing or its generation differs from the one saved here.
    const unsigned generation = it->second.generation;
    action(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (finished_) return;
    it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.generation != generation) return;
    pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    // A poll with timeout 0 asks without blocking. Serving a socket that is still ready is posted,
    // not looped, so that timers and a cancellation get their turn on the strand in between.
    if (::poll(&p, 1, 0) > 0) {
      asio::post(strand_, [weak = weak_from_this(), fd, generation, type] {
        auto s = weak.lock();
        if (!s || s->finished_) return;
        auto found = s->sockets_.find(fd);
        if (found == s->sockets_.end() || found->second.generation != generation) return;
        s->ready(fd, type);
      });
    } else {
      watch(fd, it->second, type);
    }
  }

  // Hands the descriptor back to libcurl: release() gives up the number without closing it, while
  // destroying the object with the number still inside would close the socket. A number not in the
  // map is ignored, as happens when a close follows a removal.
  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    asio::error_code ec;
    it->second.descriptor->cancel(ec);
    (void)it->second.descriptor->release();
    sockets_.erase(it);
  }

  void action(curl_socket_t fd, int events) {
    if (finished_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    if (finished_) return;
    int left = 0;
    // Finished transfers are reported through this queue. done() frees both handles, so the loop
    // must return at once and not touch multi_ or msg again.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) return done(msg->data.result);
    }
    if (head_) arm_clock();  // the head deadline no longer counts
  }

  // The received head decides. Once it is in, a later failure keeps the status and goes into
  // body_error; before that, the whole request fails. ended_at_head_ is tested first because that
  // ending carries an error code too.
  void done(CURLcode rc) {
    if (rc == CURLE_OK || ended_at_head_) return finish(received());
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    if (head_) {
      response_.body_error =
          over_cap_ ? fmt::format("the response body is larger than {} bytes", request_.body_cap)
                    : fmt::format("error reading response body: {}",
                                  failure_cause(rc, error_, os_errno, request_.socks5_proxy.has_value()));
      return finish(received());
    }
    finish(send_failure(failure_cause(rc, error_, os_errno, request_.socks5_proxy.has_value())));
  }

  // The response with the body received so far.
  HttpResponse received() {
    response_.body = body_.take();
    return std::move(response_);
  }

  HttpFailure send_failure(std::string cause) const {
    return HttpFailure{HttpFailureKind::send,
                       fmt::format("error sending request for url ({}): {}", url_, cause)};
  }

  // One clock for both the limit and the head deadline, so which one answers never depends on
  // which timer the runtime happens to run first.
  void arm_clock() {
    // With a limit of 30 s and a head deadline of 5 s the timer is set for 5 s, and for 30 s once
    // the head is in. Setting a new expiry cancels the earlier wait, whose handler then sees an
    // error and returns.
    Clock::time_point next = limit_at_;
    if (deadline_at_ && !head_) next = std::min(next, *deadline_at_);
    clock_timer_.expires_at(next);
    clock_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto s = weak.lock();
      if (!s || ec || s->finished_) return;
      s->on_clock();
    });
  }

  void on_clock() {
    const auto now = Clock::now();
    const bool limit_due = now >= limit_at_;
    const bool deadline_due = deadline_at_ && !head_ && now >= *deadline_at_;
    // When both are due, the deadline answers if it is the earlier one or if deadline_wins_tie is
    // set. With both at 5 s, true reports the deadline and false reports "operation timed out
    // after 5 seconds".
    const bool deadline_answers =
        deadline_due && (!limit_due || request_.deadline_wins_tie || *deadline_at_ < limit_at_);
    if (deadline_answers) return finish(HttpFailure{HttpFailureKind::deadline, "deadline"});
    if (limit_due) {
      const std::string cause = fmt::format("operation timed out after {}", duration_text(request_.limit));
      if (head_) {
        response_.body_error = "error reading response body: " + cause;
        return finish(received());
      }
      return finish(send_failure(cause));
    }
    // Woken with nothing due, as when the head arrived just before its deadline: wait for the
    // limit.
    arm_clock();
  }

  // The exit for outcomes without an exception. The outcome is already complete when it comes in,
  // so cleanup may free the handles its texts came from. A second call is ignored.
  void finish(HttpOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    cleanup();
    deliver(nullptr, std::move(outcome));
  }

  void deliver(std::exception_ptr e, HttpOutcome outcome) {
    if (!done_) return;
    // The completion is moved to a local and the member emptied before the call, so it runs at
    // most once and the transfer no longer holds the caller's handler.
    Completion done = std::move(done_);
    done_ = nullptr;
    done(std::move(e), std::move(outcome));
  }

  // Reached from finish, abort and the destructor, so pointers are nulled as they are freed and a
  // second run finds nothing to free. The order matters: the easy handle leaves the multi handle
  // before either is freed, and the lists go after the handle that refers to them.
  void cleanup() {
    asio::error_code ec;
    // A lookup still running is given up; its answer is dropped.
    if (lookup_stop_) lookup_stop_->emit(asio::cancellation_type::terminal);
    lookup_stop_.reset();
    curl_timer_.cancel();
    clock_timer_.cancel();
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);  // closes the connection's socket
    easy_ = nullptr;
    for (auto& [fd, w] : sockets_) {
      w.descriptor->cancel(ec);
      (void)w.descriptor->release();
    }
    sockets_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = nullptr;
    if (resolved_ != nullptr) curl_slist_free_all(resolved_);
    resolved_ = nullptr;
  }

  asio::strand<asio::any_io_executor> strand_;
  HttpRequest request_;
  std::string url_;
  std::string proxy_;
  std::string proxy_username_;
  std::string proxy_password_;
  std::string proxy_host_;
  std::uint16_t proxy_port_ = 0;
  std::string lookup_host_;
  std::shared_ptr<asio::cancellation_signal> lookup_stop_;  // while the lookup runs
  curl_slist* resolved_ = nullptr;  // the looked-up addresses, as libcurl's resolve list
  const std::string empty_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  // libcurl writes its detailed error text here and needs the buffer for as long as the easy
  // handle lives.
  char error_[CURL_ERROR_SIZE] = {0};
  std::map<curl_socket_t, Watched> sockets_;
  asio::steady_timer curl_timer_;
  unsigned timer_generation_ = 0;
  asio::steady_timer clock_timer_;
  Clock::time_point started_;
  Clock::time_point limit_at_;
  std::optional<Clock::time_point> deadline_at_;
  std::size_t content_length_ = 0;  // of the head being read
  // Set when the head of the final response is complete, not by a 1xx head. From then on failures
  // become body errors.
  bool head_ = false;
  bool ended_at_head_ = false;  // by the request's wish, not by a failure
  bool over_cap_ = false;
  bool finished_ = false;
  HttpResponse response_;
  GrowingText body_;  // the response's body as it arrives, its room within the cap
  Completion done_;
};

struct TransferInitiation {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Transfer> transfer) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, transfer->strand());
    // std::function needs a copyable target, while a coroutine's handler can only be moved, so the
    // handler sits behind a shared pointer.
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
        // The abort is posted because this runs wherever the caller emits the signal. The weak
        // pointer keeps the caller's slot from prolonging the transfer's life.
        if (auto t = weak.lock()) asio::post(t->strand(), [t] { t->abort(); });
      });
    }
    // The slot belongs to the caller, whose side (a race) may emit it at any moment from its own
    // executor: it is cleared there, never from the transfer's strand.
    Completion done = [shared, executor, slot](std::exception_ptr e, HttpOutcome outcome) mutable {
      asio::post(executor, [shared, slot, e = std::move(e), outcome = std::move(outcome)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(std::move(e), std::move(outcome));
      });
    };
    asio::post(transfer->strand(),
               [transfer, done = std::move(done)]() mutable { transfer->start(std::move(done)); });
  }
};

}  // namespace

// Host "::1", port 8123, path "/ping" and query "a=1" give "[::1]:8123/ping?a=1" after the scheme.
// The port is written even when it is the default. Path and query are joined as given, so the path
// needs its own leading slash and both must be encoded already.
Result<std::string> request_url(const HttpRequest& request) {
  if (!host_is_plain(request.host)) return err("builder error: the host name is not usable in a URL");
  global_init();
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url) return err("builder error: out of memory");
  const std::string host = bracketed(request.host);
  const std::string port = std::to_string(request.port);
  if (curl_url_set(url.get(), CURLUPART_SCHEME, request.https ? "https" : "http", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, request.path.c_str(), 0) != CURLUE_OK ||
      (!request.query.empty() &&
       curl_url_set(url.get(), CURLUPART_QUERY, request.query.c_str(), 0) != CURLUE_OK))
    return err("builder error: the host name is not usable in a URL");
  // The parts were checked above; the text keeps the path's bytes as given (curl's own form
  // would lower-case the percent escapes).
  std::string out = fmt::format("{}://{}:{}{}", request.https ? "https" : "http", host, port, request.path);
  if (!request.query.empty()) out += "?" + request.query;
  return out;
}

// The coroutine frame holds the transfer while it waits; timers, socket waits and the lookup hold
// weak pointers. The awaited operation yields the outcome, or throws when an exception is
// delivered, as on cancellation.
asio::awaitable<HttpOutcome> http_request(HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(executor, std::move(request));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, HttpOutcome)>(
      TransferInitiation{}, asio::use_awaitable, transfer);
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned so that the shift gives 0 to 15 even above 0x7F. With keep
  // "/", "a b/c" becomes "a%20b/c", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : text) {
    if (is_unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

HttpTransport transport_from_params(const std::optional<std::string>& params) {
  HttpTransport out;
  if (!params) return out;
  std::string_view text = *params;
  auto take = [&out](std::string_view key, std::string_view value) {
    if (key == "scheme") out.https = value == "https";
    if (key == "ca" && !value.empty()) out.ca_file = std::string(value);
  };
  // The parameters come as a JSON object or as key=value pairs. The last argument stops the parser
  // from throwing; text that is not JSON, or is JSON but no object, falls through to the pairs.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    for (const char* key : {"scheme", "ca"}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string()) take(key, it->get_ref<const std::string&>());
    }
    return out;
  }
  // "scheme=https; ca=/tmp/ca.pem" splits at the semicolon and at the blank; the empty piece
  // between them has no = and is skipped. The first = splits a pair, so a value may contain more
  // of them.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("&;, \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(i, end - i);
    if (auto eq = pair.find('='); eq != std::string_view::npos) take(pair.substr(0, eq), pair.substr(eq + 1));
    i = end + 1;
  }
  return out;
}

HttpRequest request_to(std::string host, std::uint16_t port, const std::optional<std::string>& params,
                       std::optional<std::string> proxy, std::chrono::milliseconds limit,
                       std::chrono::milliseconds head_deadline) {
  HttpRequest r;
  HttpTransport transport = transport_from_params(params);
  r.https = transport.https;
  r.ca_file = std::move(transport.ca_file);
  r.host = std::move(host);
  r.port = port;
  r.socks5_proxy = std::move(proxy);
  r.limit = limit;
  r.head_deadline = head_deadline;
  return r;
}

asio::awaitable<runtime::KeyedTurns::Turn> wait_for_listing_turn(const std::string& host,
                                                                 std::uint16_t port) {
  // Turns are kept per "host:port" for the whole process. The coroutine reads host when it first
  // runs, not when it is called, so the caller's string has to live until then.
  static const runtime::KeyedTurns* turns =
      new runtime::KeyedTurns();  // never destroyed: turns may end during exit
  co_return co_await turns->wait_for(fmt::format("{}:{}", host, port));
}

void set_probe_read(HttpRequest& request, ProbeRead read) {
  // ProbeRead::head ends a 2xx answer at its head, without the body; other final answers still
  // have theirs read. The version read keeps the body but limits it to kVersionBodyCap.
  request.success_body = read != ProbeRead::head;
  if (read == ProbeRead::version) request.body_cap = kVersionBodyCap;
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds are worded as seconds, so 5000 ms gives "5 seconds", while 1500 ms stays "1500
  // ms".
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string http_status_text(long code) {
  static const std::map<long, const char*> phrases = {{100, "Continue"},
                                                      {101, "Switching Protocols"},
                                                      {102, "Processing"},
                                                      {103, "Early Hints"},
                                                      {200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {203, "Non Authoritative Information"},
                                                      {204, "No Content"},
                                                      {205, "Reset Content"},
                                                      {206, "Partial Content"},
                                                      {207, "Multi-Status"},
                                                      {208, "Already Reported"},
                                                      {226, "IM Used"},
                                                      {300, "Multiple Choices"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {305, "Use Proxy"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {402, "Payment Required"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {406, "Not Acceptable"},
                                                      {407, "Proxy Authentication Required"},
                                                      {408, "Request Timeout"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {411, "Length Required"},
                                                      {412, "Precondition Failed"},
                                                      {413, "Payload Too Large"},
                                                      {414, "URI Too Long"},
                                                      {415, "Unsupported Media Type"},
                                                      {416, "Range Not Satisfiable"},
                                                      {417, "Expectation Failed"},
                                                      {418, "I'm a teapot"},
                                                      {421, "Misdirected Request"},
                                                      {422, "Unprocessable Entity"},
                                                      {423, "Locked"},
                                                      {424, "Failed Dependency"},
                                                      {426, "Upgrade Required"},
                                                      {428, "Precondition Required"},
                                                      {429, "Too Many Requests"},
                                                      {431, "Request Header Fields Too Large"},
                                                      {451, "Unavailable For Legal Reasons"},
                                                      {500, "Internal Server Error"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"},
                                                      {505, "HTTP Version Not Supported"},
                                                      {506, "Variant Also Negotiates"},
                                                      {507, "Insufficient Storage"},
                                                      {508, "Loop Detected"},
                                                      {510, "Not Extended"},
                                                      {511, "Network Authentication Required"}};
  // 404 gives "404 Not Found"; a code missing from the table, such as 299, keeps its number and
  // gets the placeholder phrase.
  auto it = phrases.find(code);
  return fmt::format("{} {}", code, it != phrases.end() ? it->second : "<unknown status code>");
}

}  // namespace vn::net
