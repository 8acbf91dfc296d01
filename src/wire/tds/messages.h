#pragma once

// The client's request messages (payloads, without packet headers) and the pre-login reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wire/tds/types.h"

namespace vn::tds {

enum class PacketType : std::uint8_t {
  sql_batch = 0x01,
  rpc = 0x03,
  reply = 0x04,
  attention = 0x06,
  transaction_manager = 0x0E,
  login7 = 0x10,
  prelogin = 0x12,
};

enum class Encryption : std::uint8_t { off = 0, on = 1, not_supported = 2, required = 3 };

std::string prelogin_request(Encryption encryption);

struct PreloginReply {
  Encryption encryption = Encryption::not_supported;
  std::uint32_t version = 0;
};
Result<PreloginReply> parse_prelogin_reply(std::string_view payload);

struct LoginFields {
  std::string host_name;  // this machine
  std::string user;
  std::string password;
  std::string app_name;
  std::string server_name;
  std::string database;  // sent as given, also when empty
  std::uint32_t packet_size = 4096;
};
std::string login7_request(const LoginFields& f);

// One NVARCHAR parameter of a statement; nullopt sends NULL.
using Parameter = std::optional<std::string>;

// sp_executesql with @stmt and, when there are parameters, their declarations and @P1...
// Texts of more than 4,000 UTF-16 units go in chunks (nvarchar(max)).
std::string execute_sql_request(std::string_view statement, const std::vector<Parameter>& parameters,
                                const Collation& collation, std::uint64_t transaction);

// A transaction manager request on the connection's own transaction (`transaction`: its
// descriptor, 0 for none): begin one, or commit or roll back the one that is open.
enum class TransactionRequest : std::uint16_t { begin = 5, commit = 7, rollback = 8 };
std::string transaction_request(TransactionRequest kind, std::uint64_t transaction);

}  // namespace vn::tds
