#pragma once

// Local times of many instants in a row: local_civil reads the zone again for each one (with TZ
// unset, a check of the system's zone file); these read it once for the lot.

#include <optional>

#include "text/time.h"

namespace vn::text {

// Reads the zone (TZ, else the system's zone file) again.
void refresh_local_zone();
// local_civil in the zone as it was read last.
std::optional<CivilTime> local_civil_as_read(EpochTime t);

}  // namespace vn::text
