#pragma once

// HTTP requests for the HTTP-based data-source kinds and the update check: libcurl's multi
// interface driven by the runtime's own sockets and timers, so a silent peer holds no thread.
// One handle and one connection per request; nothing is cached or shared between calls, and a
// request whose caller gives up (deadline, cancel, sync stop) is removed and its sockets closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/keyed_turns.h"

namespace vn::net {

inline constexpr std::size_t kDefaultBodyCap = std::size_t{256} << 20;

struct HttpRequest {
  std::string method = "GET";  // GET, POST, or another sent with the body as POST sends it
  bool https = false;          // TLS with the chain and the host name verified
  std::string host;            // a name or an address; IPv6 is bracketed here
  std::uint16_t port = 0;
  std::string path = "/";               // already percent-encoded where it must be
  std::string query;                    // without "?", already encoded; empty: none
  std::optional<std::string> username;  // basic authentication when set (password may be empty)
  std::optional<std::string> password;
  std::optional<std::string> socks5_proxy;  // "[user:password@]host:port"; names resolved by the proxy
  std::optional<std::string> ca_file;       // trust anchors for https (default: the system's)
  std::optional<std::string> json_body;     // sent with Content-Type application/json
  // The client's own limit over the whole exchange, body included.
  std::chrono::milliseconds limit{10'000};
  // The caller's deadline for the response head; when both are due at once the limit answers,
  // unless the deadline is the one that must win.
  std::optional<std::chrono::milliseconds> head_deadline;
  bool deadline_wins_tie = false;
  std::size_t body_cap = kDefaultBodyCap;
  // False: a 2xx answer ends at its head and its body is never read (a probe that only wants
  // the status); the body of any other answer is read as usual.
  bool success_body = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the head arrived but the body did not arrive whole (cut, limit, over the cap).
  std::optional<std::string> body_error;
};

enum class HttpFailureKind : std::uint8_t {
  build,     // the client could not be set up: the text is whole ("Invalid proxy: ...")
  send,      // before the response head: "error sending request for url (...): cause"
  deadline,  // the head deadline passed first
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::send;
  std::string text;
};

using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

// What a probe of a data source's server (its connection test, its version read) reads of a 2xx
// answer: nothing past the head, where the status is the answer; or the body within
// kVersionBodyCap, as a server's description of itself is a small object. Either way a test and
// the version read that follows it hold no more than that one small body at a time.
enum class ProbeRead : std::uint8_t { head, version };
inline constexpr std::size_t kVersionBodyCap = std::size_t{4} << 20;
void set_probe_read(HttpRequest& request, ProbeRead read);

asio::awaitable<HttpOutcome> http_request(HttpRequest request);

// Texts the request URL is shown with in failures (no credentials in it).
Result<std::string> request_url(const HttpRequest& request);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string http_status_text(long code);

// Percent-encoding of every byte but A-Z a-z 0-9 and - . _ ~, plus the bytes of `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The transport a data source's `params` text asks for: `scheme=https` (and `ca=FILE`) as
// key=value pairs separated by "&", ";", "," or white space, or the same keys in a JSON object.
// Anything else keeps plain HTTP.
struct HttpTransport {
  bool https = false;
  std::optional<std::string> ca_file;
};
HttpTransport transport_from_params(const std::optional<std::string>& params);

// A request to host:port in the transport `params` asks for, through `proxy` when set, with the
// client's limit and the caller's head deadline.
HttpRequest request_to(std::string host, std::uint16_t port, const std::optional<std::string>& params,
                       std::optional<std::string> proxy, std::chrono::milliseconds limit,
                       std::chrono::milliseconds head_deadline);

// A listing's turn to read from its server. The listings of one server (its host and port) are
// read one at a time, in the order they asked: a new source's first sync and the same listing
// asked for by the user meanwhile would otherwise hold two answers of up to the body cap at once.
// The wait comes before the request, so the request's own bounds start when it is sent.
asio::awaitable<runtime::KeyedTurns::Turn> wait_for_listing_turn(const std::string& host, std::uint16_t port);

// "10 seconds"; "250 ms" for a duration that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace vn::net
