#pragma once

// The set-up request of a connection (its session settings and the read-only switch) and the
// reading of its answers. For the client's own parts.

#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

// The servers whose version is at least this take every part of the set-up request (MySQL 5.6.5
// and MariaDB 10.0 brought SET SESSION TRANSACTION READ ONLY): only theirs waits for the first
// read statement.
constexpr unsigned long kSetupWithReadSince = 50605;

// The set-up request of a new connection. `read_only_first`: the read-only switch goes before the
// session settings (the request that a read's prepare follows in one flight).
SetupRequest setup_request(const ConnectSettings& s, bool read_only_first);

// Sends the set-up request without waiting for its answers.
bool send_setup(Connection& conn, const SetupRequest& setup, ClientFailure& failure);

// Reads the answers of a set-up request sent on `conn`, in its order: false, with `failure`, when
// the connection is unfit for use. A session part that fails fails it. A read-only switch the
// server refuses leaves the session as it was (the statement that needs it switches first),
// unless `strict` (a read waits to be executed on these answers): then the connection is unfit.
// The server runs nothing of a request after its first failure.
bool read_setup(Connection& conn, const SetupRequest& setup, bool strict, ClientFailure& failure);

}  // namespace vn::kinds::mysql
