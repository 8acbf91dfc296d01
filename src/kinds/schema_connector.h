#pragma once

// The connector of the kinds whose saved source is a probed record and whose catalogue is
// schemas of tables and views (Oracle, Dameng): connection tests, version reads, health checks
// and metadata syncs over the record. It keeps no session: every operation logs in on its own,
// in the kind's blocking frame. What differs between the kinds is `Kind`:
//
//   Kind::Record, Kind::Target, Kind::blocking(failure_text, target, op)
//                                  the record, a session target made from it, the blocking frame
//   Kind::test_failed_text         the frame's text of a connection test that faulted
//   Kind::test(target)             Result<void>: the server answered
//   Kind::version(target)          Result<std::string>
//   Kind::check_version(version)   records::VersionCompatibility
//   Kind::sync(record, run)        the metadata sync (awaitable)

#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/connector.h"
#include "records/datasource.h"

namespace vn::kinds {

template <class Kind>
class SchemaConnector : public connect::DataSourceConnector {
 public:
  using Record = typename Kind::Record;
  using Target = typename Kind::Target;

  explicit SchemaConnector(Record record) : record_(std::move(record)) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    Target target = record_.target();
    auto tested = co_await Kind::blocking(Kind::test_failed_text, std::move(target), Kind::test);
    if (!tested) co_return Err{std::move(tested).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    Target target = record_.target();
    co_return co_await Kind::blocking("Version query task failed: {}", std::move(target), Kind::version);
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return Kind::check_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    co_return co_await Kind::sync(record_, run);
  }

 private:
  Record record_;
};

}  // namespace vn::kinds
