#include "kinds/dameng/connector.h"

#include "connect/connect_frame.h"
#include "kinds/dameng/source.h"
#include "kinds/dameng/sync.h"
#include "query/version_rules.h"

namespace vn::kinds::dameng {
namespace {

class DamengDataSourceConnector : public connect::DataSourceConnector {
 public:
  explicit DamengDataSourceConnector(DamengConnector record) : record_(std::move(record)) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    DamengTarget target = record_.target();
    auto tested = co_await run_dameng_blocking("连接测试失败: {}", std::move(target), test_dameng_connection);
    if (!tested) co_return Err{std::move(tested).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    DamengTarget target = record_.target();
    co_return co_await run_dameng_blocking("Version query task failed: {}", std::move(target),
                                           get_dameng_version);
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_dameng_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    co_return co_await sync_dameng_metadata(record_, run);
  }

 private:
  DamengConnector record_;
};

}  // namespace

asio::awaitable<Result<connect::ConnectorBox>> new_dameng_connector(connect::ConnectionConfig config,
                                                                    std::chrono::milliseconds deadline) {
  connect::ConnectRules rules{deadline, "达梦连接超时（15秒）", "连接达梦失败: "};
  DamengConnector base;
  base.host = config.host;
  base.port = config.port;
  base.username = config.username.value_or("");
  base.password = config.password.value_or("");
  base.database = config.database.value_or("");
  base.proxy_address = config.socks5_proxy;
  base.params = config.params;
  auto step = [base](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    DamengConnector record = base;
    record.tunnel = std::move(target.tunnel);
    DamengTarget probe_target = record.target();
    // The connect step's deadline bounds the probe.
    auto probed = co_await run_dameng_call(kProbeTaskFailed, std::move(probe_target), dameng_connect_probe);
    if (!probed) co_return Err{std::move(probed).error()};
    co_return std::make_unique<DamengDataSourceConnector>(std::move(record));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

}  // namespace vn::kinds::dameng
