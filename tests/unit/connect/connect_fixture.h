#pragma once

// A real local database (the registry fixture), rows inserted directly, and the run's proxy
// address set per test.

#include <string>

#include "fixture.h"
#include "net/proxy_address.h"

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
};

}  // namespace vn::connect::testing
