#pragma once

// The connectors of the kinds `mysql` and `oceanbase`: one pool opened by the constructor (10 s),
// the connection test and the version read (each statement within 10 s) and the metadata sync
// (each listing within 30 s).

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/mysql/connection.h"

namespace vn::kinds::mysql {

asio::awaitable<Result<connect::ConnectorBox>> new_mysql_connector(connect::ConnectionConfig config);
asio::awaitable<Result<connect::ConnectorBox>> new_oceanbase_connector(connect::ConnectionConfig config);

// The bounds a connector works under.
struct ConnectorTimes {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds probe = query::kProbeDeadline;
  std::chrono::milliseconds listing = query::kCatalogueDeadline;
};
asio::awaitable<Result<connect::ConnectorBox>> new_connector(Kind kind, connect::ConnectionConfig config,
                                                             ConnectorTimes times);

// The system databases a sync leaves out, by kind (byte-exact names).
bool is_system_database(Kind kind, std::string_view name);

}  // namespace vn::kinds::mysql
