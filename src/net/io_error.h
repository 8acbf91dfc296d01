#pragma once

// How a failed network step reads: the system's own description of the cause, so that the
// proxy fallback can tell a network failure by its text ("Connection refused (os error 111)",
// "Connection timed out (os error 110)", "failed to lookup address information: Name or
// service not known").

#include <string>
#include <system_error>

namespace vn::net {

std::string io_error_text(const std::error_code& ec);

// The text of a plain errno value ("Connection timed out (os error 110)").
std::string os_error_text(int errno_value);

}  // namespace vn::net
