#pragma once

// A fresh in-memory local database with the full schema, for the row decoders.

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/schema.h"

namespace vn::records::testing {

inline database::Connection schema_db() {
  auto conn = database::Connection::open(":memory:");
  EXPECT_TRUE(conn) << conn.error();
  auto steps = database::run_schema_steps(*conn);
  EXPECT_TRUE(steps) << steps.error();
  return std::move(conn).value();
}

}  // namespace vn::records::testing
