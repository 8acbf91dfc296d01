#pragma once

// The first read statement of a connection whose set-up is pending, sent in the set-up's flight.
// The one part of the client that drives Connector/C's own readers of a prepare's and an
// execute's answer (its method table) instead of its public calls.

#include <mariadb/mysql.h>

#include <string_view>

#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

// What the first read statement of a connection whose set-up is pending came to.
enum class FirstSend { executed, refused, out_of_step };

// The set-up request, the statement's prepare and, where the server takes it and the statement
// has no "?", its execute go out in one flight; the answers are read in their order, with the
// library's own readers of a prepare's and an execute's answer. Elsewhere the execute follows
// the prepare's answer. A set-up that fails leaves the answers behind it unread (out of step):
// the statement's result is never looked at.
FirstSend send_after_setup(Connection& conn, SetupRequest setup, MYSQL_STMT* stmt, std::string_view sql,
                           ClientFailure& f);

}  // namespace vn::kinds::mysql
