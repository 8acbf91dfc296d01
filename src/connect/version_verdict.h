#pragma once

// The verdict on a server version, by kind text: the query layer's version rules.

#include <string_view>

#include "records/datasource.h"

namespace vn::connect {

records::VersionCompatibility version_verdict(std::string_view kind, std::string_view version);

}  // namespace vn::connect
