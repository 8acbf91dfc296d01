#include "net/http_client.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "net/io_error.h"
#include "runtime/blocking.h"

namespace vn::net {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Result<HttpResponse> perform(const HttpGet& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err("Failed to build HTTP client: out of memory");
  CURL* h = curl.get();
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  // Only plain HTTP is spoken to these servers.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  std::string proxy;
  if (request.socks5_proxy) {
    proxy = fmt::format("socks5://{}", *request.socks5_proxy);
    if (curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK)
      return errf("Invalid proxy: {}", proxy);
  } else {
    // A direct request stays direct, whatever the environment's proxy settings say.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  if (request.username) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.username->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.value_or("").c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text = fmt::format("{}: {}", text, error);
    // The cause in the system's words, as every other connect path reports it.
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      text += " (failed to lookup address information: Name or service not known)";
    } else if (os_errno != 0) {
      text = fmt::format("{} ({})", text, os_error_text(static_cast<int>(os_errno)));
    }
    return err(std::move(text));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_get(HttpGet request) {
  auto call = [request = std::move(request)] { return perform(request); };
  co_return co_await runtime::run_blocking(std::move(call));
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
  auto it = phrases.find(code);
  return fmt::format("{} {}", code, it != phrases.end() ? it->second : "<unknown status code>");
}

}  // namespace vn::net
