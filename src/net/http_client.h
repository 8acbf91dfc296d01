#pragma once

// Plain HTTP GET requests for the HTTP-based data-source kinds (libcurl, run on the blocking
// pool). A fresh handle per request; nothing is cached or shared between calls.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"

namespace vn::net {

struct HttpGet {
  std::string url;
  std::optional<std::string> username;  // basic authentication when set (password may be empty)
  std::optional<std::string> password;
  std::optional<std::string> socks5_proxy;    // "host:port", used as "socks5://host:port"
  std::chrono::milliseconds timeout{10'000};  // the whole exchange, body included
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The client's own failure text on a failed exchange (libcurl's words, for example
// "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused").
asio::awaitable<Result<HttpResponse>> http_get(HttpGet request);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string http_status_text(long code);

}  // namespace vn::net
