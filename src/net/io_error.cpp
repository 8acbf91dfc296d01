/*
 * Turns the error code of a failed lookup or socket step into text, choosing by category because
 * equal numbers mean different things in different categories. Lookup failures share one prefix,
 * whether they come from getaddrinfo or through asio.
 */
#include "net/io_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/error.hpp>

namespace vn::net {

namespace {

std::string lookup_failure(int eai_code) {
  return fmt::format("failed to lookup address information: {}", ::gai_strerror(eai_code));
}

}  // namespace

// EAI_SYSTEM with errno 0 names no cause, so it falls back to gai_strerror's wording.
std::string lookup_error_text(int eai_code, int errno_value) {
  if (eai_code == EAI_SYSTEM && errno_value != 0) return os_error_text(errno_value);
  return lookup_failure(eai_code);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == asio::error::get_netdb_category()) {
    // These values are h_errno numbers, not EAI codes, so each is mapped before gai_strerror can
    // describe it.
    switch (ec.value()) {
      case asio::error::host_not_found:
        return lookup_failure(EAI_NONAME);
      case asio::error::host_not_found_try_again:
        return lookup_failure(EAI_AGAIN);
      case asio::error::no_recovery:
        return lookup_failure(EAI_FAIL);
      case asio::error::no_data:
        return lookup_failure(EAI_NODATA);
      default:
        return fmt::format("failed to lookup address information: {}", ec.message());
    }
  }
  if (ec.category() == asio::error::get_addrinfo_category()) {
    return fmt::format("failed to lookup address information: {}", ec.message());
  }
  // asio's eof is no errno value; os_error_text could not describe it.
  if (ec == asio::error::eof) return "unexpected end of file";
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace vn::net
