#pragma once

// How a failed network step reads: the system's own description of the cause, so that the
// proxy fallback can tell a network failure by its text ("Connection refused (os error 111)",
// "Connection timed out (os error 110)", "failed to lookup address information: Name or
// service not known").

#include <string>
#include <system_error>

#include "base/os_error.h"

namespace vn::net {

std::string io_error_text(const std::error_code& ec);

// The text of a failed getaddrinfo ("failed to lookup address information: Name or service not
// known"); EAI_SYSTEM reads as the errno it left.
std::string lookup_error_text(int eai_code, int errno_value = 0);

}  // namespace vn::net
