#pragma once

// The texts a user reads for a failed Oracle operation.

#include <string>
#include <string_view>

namespace vn::query {

// Where the DPI-1047 text sends the user for the Oracle client library.
inline constexpr std::string_view kOracleInstantClientUrl =
    "https://www.oracle.com/database/technologies/instant-client/downloads.html";

inline constexpr std::string_view kOracleAuthFailedText = "Authentication failed: invalid username/password.";

// The Oracle client layer's message with the explanation of the common connect failures.
std::string translate_oracle_error(std::string_view message);

}  // namespace vn::query
