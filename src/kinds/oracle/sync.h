#pragma once

// The Oracle metadata sync: schemas (stored as "database" rows), then each schema's tables and
// views, through the listers of this kind.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/oracle/source.h"

namespace vn::kinds::oracle {

asio::awaitable<Result<connect::SyncSummary>> sync_oracle_metadata(const OracleConnector& record,
                                                                   const connect::SyncRun& run);

}  // namespace vn::kinds::oracle
