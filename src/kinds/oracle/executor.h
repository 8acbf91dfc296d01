#pragma once

// One ad-hoc statement on an Oracle target: a session of its own, its schema, read-only mode and
// date formats, then the statement in the write flow, its rows read at most 5,000.

#include <memory>

#include "base/result.h"
#include "kinds/execute_flow.h"
#include "kinds/oracle/catalogue.h"
#include "query/commit_gate.h"

namespace vn::kinds::oracle {

// The statement's blocking run; the gate's interrupt breaks the session's call under way.
Result<QueryOutput> run_oracle_query(const OracleTarget& target, const StatementRun& run,
                                     std::shared_ptr<query::CommitGate> gate);

}  // namespace vn::kinds::oracle
