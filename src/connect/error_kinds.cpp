#include "connect/error_kinds.h"

#include <array>
#include <string>

#include "text/case.h"

namespace vn::connect {
namespace {

constexpr std::array<std::string_view, 20> kNetworkMarkers = {
    "connection refused", "timed out", "no such host", "unknown host", "network is unreachable",
    "connection reset", "broken pipe", "socks5", "os error 10061", "os error 10060", "os error 10051",
    "os error 11001", "dns", "proxy",
    // What the same failures read like on this system: refused, timed out, network and host
    // unreachable, and the resolver's two answers for a name it cannot give an address for.
    "os error 111", "os error 110", "os error 101", "os error 113", "name or service not known",
    "temporary failure in name resolution"};

constexpr std::array<std::string_view, 2> kAuthMarkers = {"authentication failed", "unauthorized"};

template <std::size_t N>
bool contains_any(std::string_view error, const std::array<std::string_view, N>& markers) {
  const std::string lower = text::to_lower(error);
  for (auto marker : markers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool is_connection_error(std::string_view error) {
  return contains_any(error, kNetworkMarkers);
}

bool is_auth_error(std::string_view error) {
  return contains_any(error, kAuthMarkers);
}

}  // namespace vn::connect
