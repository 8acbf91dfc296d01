#include "kinds/oracle/connector.h"

#include "connect/connect_frame.h"
#include "kinds/oracle/source.h"
#include "kinds/oracle/sync.h"
#include "query/version_rules.h"

namespace vn::kinds::oracle {
namespace {

class OracleDataSourceConnector : public connect::DataSourceConnector {
 public:
  explicit OracleDataSourceConnector(OracleConnector record) : record_(std::move(record)) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    OracleTarget target = record_.target();
    auto tested = co_await run_oracle_blocking("Connection test task failed: {}", std::move(target),
                                               test_oracle_connection);
    if (!tested) co_return Err{std::move(tested).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    OracleTarget target = record_.target();
    co_return co_await run_oracle_blocking("Version query task failed: {}", std::move(target),
                                           get_oracle_version);
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_oracle_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    co_return co_await sync_oracle_metadata(record_, run);
  }

 private:
  OracleConnector record_;
};

}  // namespace

asio::awaitable<Result<connect::ConnectorBox>> new_oracle_connector(connect::ConnectionConfig config,
                                                                    std::chrono::milliseconds deadline) {
  connect::ConnectRules rules{deadline, "Oracle connection timed out after 15 seconds",
                              "Failed to connect to Oracle: "};
  OracleConnector base;
  base.host = config.host;
  base.port = config.port;
  base.username = config.username.value_or("");
  base.password = config.password.value_or("");
  base.database = config.database.value_or("ORCL");
  base.proxy_address = config.socks5_proxy;
  base.params = config.params;
  auto step = [base](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    OracleConnector record = base;
    record.tunnel = std::move(target.tunnel);
    // The connect step's deadline bounds the probe.
    OracleTarget probe_target = record.target();
    auto session = co_await probe_logon(std::move(probe_target), record.tunnel);
    if (!session) co_return Err{std::move(session).error()};
    record.kept_session = std::move(*session);
    co_return std::make_unique<OracleDataSourceConnector>(std::move(record));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

}  // namespace vn::kinds::oracle
