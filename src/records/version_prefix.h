#pragma once

// Leading runs of a server's version text, for the version checks of the connectors.

#include <string>
#include <string_view>

namespace vn::records {

// The longest leading run of ASCII digits and full stops ("8.0.32-log" gives "8.0.32").
std::string take_version_prefix(std::string_view text);
// The longest leading run of ASCII digits ("8.0.32-log" gives "8").
std::string take_version_digits(std::string_view text);

}  // namespace vn::records
