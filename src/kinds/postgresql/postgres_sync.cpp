#include "kinds/postgresql/postgres_connector.h"

namespace vn::postgresql {

asio::awaitable<Result<connect::SyncSummary>> PostgresConnector::sync_metadata(
    const connect::SyncRun&) const {
  co_return err("metadata sync is not available in this build");
}

}  // namespace vn::postgresql
