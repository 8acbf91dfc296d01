#pragma once

// A libpq connection to the PostgreSQL server of tests/servers/with-servers.sh, from its
// VN_TEST_PG_* variables (a missing one ends the program, as `need` does). The caller checks
// PQstatus and ends it with PQfinish. Header-only: only the programs that include it link libpq.

#include <libpq-fe.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_figures.h"

namespace vn::testing {

inline PGconn* connect_harness_postgres() {
  const std::string host = need("VN_TEST_PG_HOST"), port = need("VN_TEST_PG_PORT");
  const std::string user = need("VN_TEST_PG_USER"), password = need("VN_TEST_PG_PASSWORD");
  const std::string db = need("VN_TEST_PG_DATABASE");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), db.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 0);
}

// The configuration of a saved PostgreSQL source named `name` that logs in to the harness's server
// as its user, at `host`:`port` (the server itself, or a relay or proxy in front of it).
inline nlohmann::json harness_postgres_source(const std::string& name, const std::string& host, std::uint16_t port) {
  return {{"name", name},
          {"type", "postgresql"},
          {"host", host},
          {"port", port},
          {"username", need("VN_TEST_PG_USER")},
          {"password", need("VN_TEST_PG_PASSWORD")},
          {"database", need("VN_TEST_PG_DATABASE")}};
}

// The same at the server's own address.
inline nlohmann::json harness_postgres_source(const std::string& name) {
  return harness_postgres_source(name, need("VN_TEST_PG_HOST"),
                                 static_cast<std::uint16_t>(std::stoi(need("VN_TEST_PG_PORT"))));
}

}  // namespace vn::testing
