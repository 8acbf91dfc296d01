#pragma once

// Why a call of Connector/C failed, in the system's words: the server's own refusal as it is, a
// network failure with its cause ("... Connection refused (os error 111)"). For the client's own
// parts.

#include <mariadb/mysql.h>

#include <cstdint>
#include <string>

#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

ClientFailure classified(unsigned code, const char* text, const std::string& host, std::uint16_t port);
ClientFailure failure_of(st_mysql* m, const std::string& host, std::uint16_t port);
// A statement's failure. An error that arrives while rows stream (a server error after the
// first rows, a connection that breaks) is left on the connection, not on the statement; a
// fetch that failed with neither holding an error lost its connection.
ClientFailure stmt_failure(MYSQL_STMT* s, MYSQL* m, const std::string& host, std::uint16_t port);

}  // namespace vn::kinds::mysql
