/*
 * Builds the client's requests as byte strings and reads the server's pre-login answer. Small
 * helpers append integers to a growing buffer or patch them into a fixed part, and the request
 * functions lay their fields out in wire order with them. Texts arrive as UTF-8 and are converted
 * to UTF-16LE before a length is taken, since the length fields describe the converted text.
 * Pre-login and login both carry offsets into a data area, so the size of the part before it must
 * be settled before the first offset is written.
 */
#include "wire/tds/messages.h"

#include <fmt/format.h>
#include <unistd.h>

#include "wire/tds/collation.h"

namespace vn::tds {

namespace {

void put_u8(std::string& out, std::uint8_t v) {
  out.push_back(static_cast<char>(v));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// High byte first, for the pre-login fields, which run the other way from the login and RPC ones:
// 26 goes as 00 1A here and as 1A 00 through put_u16.
void put_u16_be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites bytes that are already there: the string does not grow, so `at + 1` must lie inside
// it.
void set_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint8_t kOptVersion = 0x00;
constexpr std::uint8_t kOptEncryption = 0x01;
constexpr std::uint8_t kOptInstance = 0x02;
constexpr std::uint8_t kOptThreadId = 0x03;
constexpr std::uint8_t kOptMars = 0x04;
constexpr std::uint8_t kOptEnd = 0xFF;

// Each character's byte pairs with their nibbles swapped and XORed with 0xA5, as the login
// packet carries a password.
std::string scrambled(std::string_view utf16) {
  std::string out(utf16);
  for (auto& ch : out) {
    const auto b = static_cast<unsigned char>(ch);
    // The mask drops what the shift pushes above the low byte. For "a" (61 00), 0x61 swaps to 0x16
    // and becomes 0xB3, and 0x00 becomes 0xA5.
    ch = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }
  return out;
}

// The length byte counts UTF-16 units, not bytes: "@stmt" goes as 5 followed by ten bytes.
void put_b_varchar(std::string& out, std::string_view utf8) {
  const std::string u = utf8_to_utf16le(utf8);
  put_u8(out, static_cast<std::uint8_t>(u.size() / 2));
  out += u;
}

void put_collation(std::string& out, const Collation& c) {
  put_u32(out, c.info);
  put_u8(out, c.sort_id);
}

// Shared by put_nvarchar and the declarations in execute_sql_request, so that a parameter is
// declared with the same form it is sent in.
constexpr std::size_t kShortLimitUnits = 4000;

void put_nvarchar(std::string& out, std::string_view name, const std::optional<std::string>& value,
                  const Collation& collation) {
  put_b_varchar(out, name);
  put_u8(out, 0);  // status: input
  put_u8(out, 0xE7);
  std::string data;
  if (value) data = utf8_to_utf16le(*value);
  // Counted after conversion, so a character outside the basic plane counts as two units. A NULL
  // leaves `data` empty and therefore takes the short form.
  const bool plp = data.size() / 2 > kShortLimitUnits;
  // A maximum of 0xFFFF announces the chunked form; 8000 is in bytes, the 4,000 units of the short
  // form.
  put_u16(out, plp ? 0xFFFF : 8000);
  put_collation(out, collation);
  if (!plp) {
    // An empty text has length 0 and NULL has 0xFFFF, which keeps the two apart.
    put_u16(out, value ? static_cast<std::uint16_t>(data.size()) : 0xFFFF);
    out += data;
    return;
  }
  // Chunked form: the total, one chunk with the whole text, then a zero length that ends the
  // chunks. 5,000 units go as 10000, 10000, the data, 0.
  put_u64(out, data.size());
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  put_u32(out, 0);
}

}  // namespace

std::string prelogin_request(Encryption encryption) {
  // Options: version (6 bytes), encryption (1), instance (an empty name), thread id (4), MARS off.
  struct Opt {
    std::uint8_t token;
    std::string data;
  };
  std::string version;
  put_u8(version, 0x0C);  // our client program's version, big-endian fields
  put_u8(version, 0x00);
  put_u16_be(version, 0x0001);
  put_u16(version, 0);
  std::string thread;
  put_u32(thread, static_cast<std::uint32_t>(::getpid()));
  const Opt opts[] = {{kOptVersion, version},
                      {kOptEncryption, std::string(1, static_cast<char>(encryption))},
                      {kOptInstance, std::string(1, '\0')},
                      {kOptThreadId, thread},
                      {kOptMars, std::string(1, '\0')}};
  std::string out;
  std::string data;
  // Five bytes for an option's entry and one for the end mark: 5 * 5 + 1 = 26. The version's data
  // then sits at 26, encryption at 32, instance at 33, thread id at 34 and MARS at 38.
  const std::size_t header = std::size(opts) * 5 + 1;
  for (const auto& o : opts) {
    put_u8(out, o.token);
    put_u16_be(out, static_cast<std::uint16_t>(header + data.size()));
    put_u16_be(out, static_cast<std::uint16_t>(o.data.size()));
    data += o.data;
  }
  put_u8(out, kOptEnd);
  return out + data;
}

// Walks the option table in whatever order the server chose and passes over options it does not
// use. An encryption answer is required; the version stays 0 when it is absent.
Result<PreloginReply> parse_prelogin_reply(std::string_view p) {
  PreloginReply reply;
  bool have_encryption = false;
  std::size_t i = 0;
  for (;;) {
    if (i >= p.size()) return err("pre-login reply without its end of options");
    const auto token = static_cast<std::uint8_t>(p[i]);
    if (token == kOptEnd) break;
    if (i + 5 > p.size()) return err("pre-login reply cut inside its options");
    const std::size_t off =
        (static_cast<unsigned char>(p[i + 1]) << 8) | static_cast<unsigned char>(p[i + 2]);
    const std::size_t len =
        (static_cast<unsigned char>(p[i + 3]) << 8) | static_cast<unsigned char>(p[i + 4]);
    // Offsets count from the start of the payload. Both numbers have 16 bits, so their sum cannot
    // wrap.
    if (off + len > p.size()) return err("pre-login option past the end of the reply");
    // The length test matters: an empty option may point exactly at the end of the payload, where
    // there is no byte to read.
    if (token == kOptEncryption && len >= 1) {
      reply.encryption = static_cast<Encryption>(static_cast<unsigned char>(p[off]));
      have_encryption = true;
    } else if (token == kOptVersion && len >= 4) {
      reply.version = static_cast<std::uint32_t>(static_cast<unsigned char>(p[off])) << 24 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(p[off + 1])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(p[off + 2])) << 8 |
                      static_cast<unsigned char>(p[off + 3]);
    }
    i += 5;
  }
  if (!have_encryption) return err("pre-login reply without an encryption option");
  return reply;
}

std::string login7_request(const LoginFields& f) {
  // Offsets in the login count from its first byte, so the variable data begins at 94.
  constexpr std::size_t kFixed = 94;
  std::string out(kFixed, '\0');
  set_u32(out, 4, 0x74000004);  // TDS 7.4
  set_u32(out, 8, f.packet_size);
  set_u32(out, 12, 0x07000000);  // client program version
  set_u32(out, 16, static_cast<std::uint32_t>(::getpid()));
  set_u32(out, 20, 0);                // connection id
  out[24] = static_cast<char>(0xE0);  // use a database, warn on its change, set the language
  out[25] = static_cast<char>(0x03);  // language change fatal, ODBC behaviour
  out[26] = 0;                        // SQL type default
  out[27] = 0;
  set_u32(out, 28, 0);  // time zone
  set_u32(out, 32, 0x0409);

  // Variable part: host, user, password, app, server, (extension), library, language, database.
  const std::string host = utf8_to_utf16le(f.host_name);
  const std::string user = utf8_to_utf16le(f.user);
  // Scrambling works on the converted bytes and keeps their number, so the unit count written for
  // the field still holds.
  const std::string password = scrambled(utf8_to_utf16le(f.password));
  const std::string app = utf8_to_utf16le(f.app_name);
  const std::string server = utf8_to_utf16le(f.server_name);
  const std::string library = utf8_to_utf16le("varnitude");
  const std::string database = utf8_to_utf16le(f.database);

  std::string data;
  // Writes offset and unit count before appending, so the offset names the field's own start. A
  // three-letter host gets offset 94 and count 3, and the user then starts at 100.
  auto field = [&](std::size_t at, const std::string& utf16) {
    set_u16(out, at, static_cast<std::uint16_t>(kFixed + data.size()));
    set_u16(out, at + 2, static_cast<std::uint16_t>(utf16.size() / 2));
    data += utf16;
  };
  field(36, host);
  field(40, user);
  field(44, password);
  field(48, app);
  field(52, server);
  // An absent field still gets the offset where the data has got to, with length 0.
  set_u16(out, 56, static_cast<std::uint16_t>(kFixed + data.size()));  // no extension
  set_u16(out, 58, 0);
  field(60, library);
  field(64, std::string());  // language: the server's default
  field(68, database);
  // Client id (6 bytes at 72) stays zero.
  set_u16(out, 78, static_cast<std::uint16_t>(kFixed + data.size()));  // no SSPI
  set_u16(out, 80, 0);
  set_u16(out, 82, static_cast<std::uint16_t>(kFixed + data.size()));  // no file to attach
  set_u16(out, 84, 0);
  set_u16(out, 86, static_cast<std::uint16_t>(kFixed + data.size()));  // no new password
  set_u16(out, 88, 0);
  set_u32(out, 90, 0);
  out += data;
  // Written last, because the total covers the fixed part, this length itself and the data.
  set_u32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

namespace {

// All headers: one transaction descriptor header, one request outstanding.
void put_all_headers(std::string& out, std::uint64_t transaction) {
  // 22 is the whole block with this length; 18 is the one header: its length (4), type (2),
  // descriptor (8) and request count (4).
  put_u32(out, 22);
  put_u32(out, 18);
  put_u16(out, 2);
  put_u64(out, transaction);
  put_u32(out, 1);
}

}  // namespace

std::string transaction_request(TransactionRequest kind, std::uint64_t transaction) {
  std::string out;
  put_all_headers(out, transaction);
  put_u16(out, static_cast<std::uint16_t>(kind));
  // Both branches append two zero bytes, but for different fields.
  if (kind == TransactionRequest::begin) {
    out.push_back(0);  // the isolation level as it is
    out.push_back(0);  // no name
  } else {
    out.push_back(0);  // no name
    out.push_back(0);  // no new transaction after it
  }
  return out;
}

std::string execute_sql_request(std::string_view statement, const std::vector<Parameter>& parameters,
                                const Collation& collation, std::uint64_t transaction) {
  std::string out;
  put_all_headers(out, transaction);
  // 0xFFFF in place of a name length says that a procedure number follows.
  put_u16(out, 0xFFFF);
  put_u16(out, 10);  // sp_executesql
  put_u16(out, 0);   // option flags
  put_nvarchar(out, "@stmt", std::string(statement), collation);
  std::string declarations;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // For "a", NULL and a text of 5,000 units the declarations read "@P1 nvarchar(4000),@P2
    // nvarchar(4000),@P3 nvarchar(max)".
    const bool is_long = parameters[i] && utf8_to_utf16le(*parameters[i]).size() / 2 > kShortLimitUnits;
    if (i) declarations += ",";
    declarations += fmt::format("@P{} nvarchar({})", i + 1, is_long ? "max" : "4000");
  }
  // Without parameters this is an empty text, not NULL. The values follow in the order they are
  // declared.
  put_nvarchar(out, "@params", declarations, collation);
  for (std::size_t i = 0; i < parameters.size(); ++i)
    put_nvarchar(out, fmt::format("@P{}", i + 1), parameters[i], collation);
  return out;
}

}  // namespace vn::tds
