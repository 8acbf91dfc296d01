#include "net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/io_error.h"
#include "net/tcp_connect.h"
#include "runtime/blocking.h"

namespace vn::net {
namespace {

// Lookups have their own places on the client lane: a slow name service never takes the places
// of a data-source kind's client calls, nor theirs the lookups'.
const runtime::ClientLimit& lookup_places() {
  static auto* places = new runtime::ClientLimit(kLookupsAtOnce);
  return *places;
}

}  // namespace

Result<std::vector<Tcp::endpoint>> resolve_now(const std::string& host, std::uint16_t port) {
  if (auto literal = parse_ip_literal(host)) return std::vector<Tcp::endpoint>{Tcp::endpoint(*literal, port)};
  if (host.find('\0') != std::string::npos) return err(lookup_error_text(EAI_NONAME));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The flags the system's own stream clients use: only families the host has an address of.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return err(lookup_error_text(rc, errno));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<Tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Tcp::endpoint endpoint;
    endpoint.resize(a->ai_addrlen);
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) return err(lookup_error_text(EAI_NONAME));
  return endpoints;
}

asio::awaitable<Result<std::vector<Tcp::endpoint>>> resolve(std::string host, std::uint16_t port) {
  if (auto literal = parse_ip_literal(host)) co_return std::vector<Tcp::endpoint>{Tcp::endpoint(*literal, port)};
  auto lookup = [host = std::move(host), port] { return resolve_now(host, port); };
  co_return co_await runtime::run_blocking_client(lookup_places(), std::move(lookup));
}

}  // namespace vn::net
