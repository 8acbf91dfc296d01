#pragma once

// The Dameng metadata sync: schemas (stored as "database" rows), then each schema's tables and
// views, through the listers of this kind.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/dameng/source.h"

namespace vn::kinds::dameng {

asio::awaitable<Result<connect::SyncSummary>> sync_dameng_metadata(const DamengConnector& record,
                                                                   const connect::SyncRun& run);

}  // namespace vn::kinds::dameng
