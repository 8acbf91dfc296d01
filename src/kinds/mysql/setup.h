#pragma once

// The set-up request of a connection (its session settings, the read-only switch, the comments
// of a read's table) and the reading of its answers. For the client's own parts.

#include <memory>

#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

// The servers whose version is at least this take every part of the set-up request (MySQL 5.6.5
// and MariaDB 10.0 brought SET SESSION TRANSACTION READ ONLY): only theirs waits for the first
// read statement.
constexpr unsigned long kSetupWithReadSince = 50605;

// A request that failed before the comments were read leaves them to the read's own lookup.
void release_comments(const std::shared_ptr<CommentPrefetch>& prefetch);

// The set-up request of a new connection (claiming the comments when it is the first to ask).
// `read_only_first`: the read-only switch goes before the session settings, so that only its own
// refusal, and nothing after it, can leave a statement sent behind the request without it.
SetupRequest setup_request(st_mysql* m, const ConnectSettings& s, bool read_only_first);

// Sends the set-up request without waiting for its answers.
bool send_setup(Connection& conn, const SetupRequest& setup, ClientFailure& failure);

// Reads the answers of a set-up request sent on `conn`, in its order: false, with `failure`, when
// the connection is unfit for use. A session part that fails fails it. A read-only switch the
// server refuses leaves the session as it was (the statement that needs it switches first),
// unless `strict`: then a statement sent behind the request has gone without it. The server runs
// nothing of a request after its first failure. The comments keep what their statement gave.
bool read_setup(Connection& conn, const SetupRequest& setup, bool strict, ClientFailure& failure);

}  // namespace vn::kinds::mysql
