#pragma once

// A real local database (the registry fixture), rows inserted directly, the run's proxy
// address set per test, and the run of a sync as the scheduler starts it.

#include <string>

#include "connect/connector.h"
#include "fixture.h"
#include "net/proxy_address.h"
#include "progress/progress.h"

namespace vn::connect::testing {

using registry::testing::take;

class ConnectFixture : public registry::testing::RegistryFixture {
 protected:
  void TearDown() override {
    set_proxy(std::nullopt);
    RegistryFixture::TearDown();
  }
  void add_source(const std::string& id, const std::string& type, const std::string& host, unsigned port,
                  int use_proxy = 0) {
    take(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port, password, use_proxy, version, "
        "version_compatibility, status) VALUES (?, ?, ?, ?, ?, 'pw', ?, 'old', 'supported', 'connected')",
        {id, "name-" + id, type, host, port, use_proxy}));
  }
  void set_proxy(std::optional<std::string> addr) { run(net::write_socks5_proxy_addr(std::move(addr))); }
  // A sync of `id` as the scheduler starts one: its progress entry in progress, and the cancel
  // signal that cancel_sync_progress fires.
  SyncRun sync_run(const std::string& id, const std::string& type, const std::string& batch = "b") {
    run(sync::start_sync_progress(id, "name-" + id, type));
    SyncRun r;
    r.datasource_id = id;
    r.datasource_type = type;
    r.batch_id = batch;
    r.pool = *pool_;
    r.cancel_signal = *run(sync::get_cancel_signal(id));
    return r;
  }
};

}  // namespace vn::connect::testing
