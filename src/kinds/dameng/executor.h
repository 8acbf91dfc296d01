#pragma once

// One ad-hoc statement on a Dameng target: a session of its own without auto-commit, its schema
// and read-only mode, then the statement in the write flow, its rows read at most 5,000.

#include <memory>

#include "base/result.h"
#include "kinds/dameng/catalogue.h"
#include "kinds/execute_flow.h"
#include "query/commit_gate.h"

namespace vn::kinds::dameng {

// The statement's blocking run. A write runs without auto-commit and commits once, after the
// gate said no cancel came first; the gate's interrupt stops the session's socket.
Result<QueryOutput> run_dameng_query(const DamengTarget& target, const StatementRun& run,
                                     std::shared_ptr<query::CommitGate> gate);

}  // namespace vn::kinds::dameng
