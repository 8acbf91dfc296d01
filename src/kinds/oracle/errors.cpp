/*
 * Maps known Oracle error codes, found anywhere in the message, to a readable explanation. The
 * first matching rule wins, and a message without a match is returned unchanged.
 */
#include "kinds/oracle/errors.h"

#include <fmt/format.h>

namespace vn::query {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Keeps the library's text below the explanation, after a blank line, so the code stays visible to
// the user.
std::string with_original(std::string_view lead, std::string_view message) {
  return fmt::format("{}\n\nOriginal error: {}", lead, message);
}

}  // namespace

std::string translate_oracle_error(std::string_view m) {
  if (contains(m, "DPI-1047") || contains(m, "Cannot locate a 64-bit Oracle Client library")) {
    return with_original(
        fmt::format("Oracle Instant Client not found. Please download and install it from {}",
                    kOracleInstantClientUrl),
        m);
  }
  if (contains(m, "ORA-12154")) return with_original("TNS:could not resolve the connect identifier.", m);
  // The one rule that drops the original text: the result equals kOracleAuthFailedText exactly,
  // the same constant the command part exposes as auth_text.
  if (contains(m, "ORA-01017")) return std::string(kOracleAuthFailedText);
  if (contains(m, "ORA-12514"))
    return with_original("Service name not found. Please check the service name.", m);
  if (contains(m, "ORA-12541")) {
    return with_original("No listener. Please check if Oracle is running on the specified host and port.", m);
  }
  return std::string(m);
}

}  // namespace vn::query
