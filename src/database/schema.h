#pragma once

// The format of the local database: seven tables reached by twenty ordered steps. Each
// step brings the file forward or, on a file that already has what it adds, changes nothing,
// so a new file and a file left by any earlier run of the steps end in the same layout. A
// start that ran all of them without a failure marks the file with kSchemaLayoutVersion
// (SQLite's `user_version`); a start on a file with that mark runs only step 12, which puts
// back a missing preset group at every start.

#include <functional>

#include "base/result.h"
#include "database/connection.h"
#include "database/pool.h"

namespace vn::database {

inline constexpr int kSchemaStepCount = 20;

// The mark of the layout the steps above end in. A change to the steps changes it.
inline constexpr int kSchemaLayoutVersion = kSchemaStepCount;

// Runs steps 1..last_step in order, each on a connection the pool hands out. A failure of
// step 1 or step 10 is returned at once; any other step's failure is dropped and the next
// step runs. With every step asked for, a file already marked current runs step 12 alone,
// and a run in which every step succeeded marks the file.
Result<void> run_schema_steps(Pool& pool, int last_step = kSchemaStepCount);

// The same on one connection (tests build older files with it).
Result<void> run_schema_steps(Connection& conn, int last_step = kSchemaStepCount);

// One step by its number, with its own failure (fatal or not).
Result<void> run_schema_step(Connection& conn, int step);

}  // namespace vn::database
