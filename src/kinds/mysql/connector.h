#pragma once

// The connectors of the kinds `mysql` and `oceanbase`: one pool opened by the constructor (10 s),
// the connection test, the version read and the metadata sync.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/mysql/data_source.h"

namespace vn::kinds::mysql {

asio::awaitable<Result<connect::ConnectorBox>> new_mysql_connector(connect::ConnectionConfig config);
asio::awaitable<Result<connect::ConnectorBox>> new_oceanbase_connector(connect::ConnectionConfig config);

// The system databases a sync leaves out, by kind (byte-exact names).
bool is_system_database(Kind kind, std::string_view name);

}  // namespace vn::kinds::mysql
