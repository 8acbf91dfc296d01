/*
 * Runs Oracle catalogue queries, each on a session opened for that one operation and closed when
 * it ends. A listing opens a session, prepares a statement, binds its values by position, executes
 * it and fetches row by row, counting the texts it keeps against a reply cap. The target's stop
 * shares one mutex-guarded state with the running operation: it interrupts the attached session,
 * and the checks made before library calls turn a stop into an ordinary error. The session must be
 * attached before its first statement and detached before it closes, so that a stop never reaches
 * a session already gone.
 */
#include "kinds/oracle/catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kinds/oracle/connection.h"
#include "kinds/oracle/errors.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/statement_deadline.h"

namespace vn::kinds::oracle {
namespace {

using client::Session;
using client::Statement;

constexpr std::string_view kNullValue = "DPI-1080: the value is NULL";

// What a step of a stopped operation answers in place of its library call.
constexpr std::string_view kStoppedText = "the operation was stopped";

// An operation's session, reachable by the target's stop from its logon until it is closed.
class HeldSession {
 public:
  HeldSession(std::unique_ptr<Session> session, OracleStop stop)
      : stop_(std::move(stop)), session_(std::move(session)) {}
  // The moved-from object is left with a null session_, so its destructor does not detach the
  // session that the new holder still uses.
  HeldSession(HeldSession&&) = default;
  // A memberwise assignment would close the session already held without running the destructor's
  // detach, leaving the shared state pointing at a closed session.
  HeldSession& operator=(HeldSession&&) = delete;
  ~HeldSession() {
    // Detaching comes before the members are destroyed, so the state has forgotten the session by
    // the time session_ closes it. If a stop is interrupting the session right now, detach waits
    // on the mutex until that is done.
    if (session_) stop_.detach(session_.get());
  }

  Session& operator*() const { return *session_; }
  Session* operator->() const { return session_.get(); }
  // Fails once the target was stopped, so that the next library call is not made.
  Result<void> check() const {
    // A stop that arrives just after this test is not lost: the session is still attached, so
    // stop() interrupts it.
    if (stop_.stopped()) return err(std::string(kStoppedText));
    return {};
  }

 private:
  OracleStop stop_;
  std::unique_ptr<Session> session_;  // closed before the stop's handle goes
};

// Logs on and makes the session reachable by the target's stop. The logon itself cannot be
// interrupted from here, since nothing is attached until it returns; a stop during it is noticed
// by attach, whose refusal lets the local pointer close the session.
Result<HeldSession> open_session(const OracleTarget& t) {
  auto s = Session::open(t.username, t.password, t.connect_string());
  if (!s) return err(query::translate_oracle_error(s.error()));
  // Stopped during the logon: the session is closed at once.
  if (!t.stop.attach(s->get())) return err(std::string(kStoppedText));
  return HeldSession(std::move(*s), t.stop);
}

// Error texts of one operation, each a format string with one place for the cause. They are
// formatted at run time, so the compiler does not check them. `execute` also covers failed binds
// and a stop before execution; `value` covers a cell that is unreadable or NULL.
struct Failures {
  std::string_view prepare = "Failed to build statement: {}";
  std::string_view execute;
  std::string_view value = "Column error: {}";
};

// Prepares, binds and executes a catalogue statement.
Result<std::unique_ptr<Statement>> run_catalogue(const HeldSession& s, const std::string& sql,
                                                 const std::vector<std::string>& binds, const Failures& f) {
  auto stmt = s->prepare(sql);
  if (!stmt) return err(fmt::format(fmt::runtime(f.prepare), stmt.error()));
  // Binding goes by position, counted from 1, not by placeholder name. The values must therefore
  // stand in the order the placeholders appear in the SQL: binds[0] goes to position 1, binds[1]
  // to position 2.
  for (std::size_t i = 0; i < binds.size(); ++i) {
    auto bound = (*stmt)->bind_text(static_cast<std::uint32_t>(i + 1), binds[i]);
    if (!bound) return err(fmt::format(fmt::runtime(f.execute), bound.error()));
  }
  // Checked right before the call that may take long. A stop is reported through the same text as
  // a failed execution, such as "Failed to query tables: the operation was stopped".
  Result<void> executed = s.check();
  if (executed) executed = (*stmt)->execute();
  if (!executed) return err(fmt::format(fmt::runtime(f.execute), executed.error()));
  return std::move(*stmt);
}

// The next row of a catalogue statement, none once the operation was stopped.
Result<bool> next_row(const HeldSession& s, Statement& stmt) {
  // A stop gives an error and not false, because false means the end of the rows and the caller
  // would take a partial listing as complete.
  if (auto live = s.check(); !live) return errf("Row error: {}", live.error());
  // The qualifier is needed: an unqualified call would find only the two-argument function being
  // defined here. The one-argument form adds its own "Row error" prefix.
  return oracle::next_row(stmt);
}

// A cell that must have a value. A failed read and a NULL both become errors under the caller's
// text; a NULL gives, for instance, "Column error: DPI-1080: the value is NULL".
Result<std::string> required(const Statement& stmt, std::size_t i, std::string_view failure) {
  auto v = stmt.cell(i);
  if (!v) return err(fmt::format(fmt::runtime(failure), v.error()));
  if (!*v) return err(fmt::format(fmt::runtime(failure), kNullValue));
  return std::move(**v);
}

// A cell read as text where the operation has a stand-in for a value it cannot read.
std::optional<std::string> optional_text(const Statement& stmt, std::size_t i) {
  // A failed read and a NULL look the same to the caller: both come back empty, and the caller's
  // value_or or as_i64 decides what that means.
  auto v = stmt.cell(i);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// What a listing holds so far, against oracle_reply_cap: each text counts its bytes and its place.
class HeldReply {
 public:
  HeldReply() : budget_(oracle_reply_cap().get()) {}
  Result<void> hold(const std::string& text) {
    // Adding the size of the string object makes even very short texts count, so a great many of
    // them still reach the cap. With a 32-byte std::string, a five-byte name takes 37 from the
    // budget.
    if (budget_.take(text.size() + sizeof(std::string))) return {};
    return err(budget_.over_text());
  }

 private:
  query::ReplyBudget budget_;
};

// Collects the first column of every row. An error on any row, a NULL name included, drops what
// was gathered, so the answer is either the whole list or an error. The statement is declared
// after the session and so is destroyed before the session closes.
Result<std::vector<std::string>> list_names(const OracleTarget& t, const std::string& sql,
                                            const std::vector<std::string>& binds, std::string_view execute) {
  auto session = VN_TRY(open_session(t));
  auto stmt = VN_TRY(run_catalogue(session, sql, binds, Failures{.execute = execute}));
  std::vector<std::string> names;
  HeldReply held;
  while (VN_TRY(next_row(session, *stmt))) {
    // The name is stored first and counted after, so the list can pass the cap by one name before
    // the error ends it.
    names.push_back(VN_TRY(required(*stmt, 0, "Column error: {}")));
    VN_TRY(held.hold(names.back()));
  }
  return names;
}

// Reads the first cell of the first row and ignores further rows. No row at all answers `none`,
// while a row whose cell is NULL is an error under f.value.
Result<std::string> first_text(const OracleTarget& t, const std::string& sql,
                               const std::vector<std::string>& binds, const Failures& f,
                               std::string_view none) {
  auto session = VN_TRY(open_session(t));
  auto stmt = VN_TRY(run_catalogue(session, sql, binds, f));
  if (!VN_TRY(next_row(session, *stmt))) return err(std::string(none));
  return required(*stmt, 0, f.value);
}

std::optional<std::int64_t> as_i64(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be one integer in range. "22" gives 22; "12.5" stops at the point and
  // gives nothing, as does a number too large for 64 bits.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

// Shared by the target's stop and the operation's HeldSession. The mutex guards both fields;
// `session` is not owned and is null while nothing is attached.
struct OracleStop::State {
  std::mutex mutex;
  bool stopped = false;
  Session* session = nullptr;
};

OracleStop::OracleStop() : state_(std::make_shared<State>()) {}

void OracleStop::stop() const {
  // The lock keeps the session from being closed while its call is interrupted.
  std::lock_guard lock(state_->mutex);
  // The flag is never cleared, so a target once stopped refuses later operations too, and repeated
  // stops do not interrupt again.
  if (state_->stopped) return;
  state_->stopped = true;
  // Called with the mutex held, so interrupt() must not come back into this stop's methods: the
  // mutex is not recursive. With no session attached the flag alone does the work, through attach
  // and check.
  if (state_->session != nullptr) state_->session->interrupt();
}

bool OracleStop::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

// Testing the flag and storing the pointer under one lock leaves no gap: either the stop comes
// first and attach refuses, or the session is stored first and the stop interrupts it.
bool OracleStop::attach(Session* session) const {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return false;
  state_->session = session;
  return true;
}

void OracleStop::detach(const Session* session) const {
  std::lock_guard lock(state_->mutex);
  // The comparison keeps a session that ends late from clearing the entry of another one attached
  // after it.
  if (state_->session == session) state_->session = nullptr;
}

std::string OracleTarget::connect_string() const {
  // Host "db", port 1521 and service "orcl" give "db:1521/orcl".
  return fmt::format("{}:{}/{}", host, port, service);
}

bool is_oracle_system_schema(std::string_view name) {
  // The size must match the number of names: a shorter list would leave empty entries at the end,
  // which match an empty name. The comparison is exact in case, so "SYS" matches and "sys" does
  // not.
  static constexpr std::array<std::string_view, 48> kSystem{"SYS",
                                                            "SYSTEM",
                                                            "DBSNMP",
                                                            "SYSBACKUP",
                                                            "SYSDG",
                                                            "SYSKM",
                                                            "SYSRAC",
                                                            "SYS$UMF",
                                                            "OUTLN",
                                                            "XDB",
                                                            "XS$NULL",
                                                            "GSMADMIN_INTERNAL",
                                                            "GSMCATUSER",
                                                            "GSMROOTUSER",
                                                            "GSMUSER",
                                                            "AUDSYS",
                                                            "LBACSYS",
                                                            "DVSYS",
                                                            "DVF",
                                                            "DBMS_PRIVILEGE_CAPTURE",
                                                            "OLAPSYS",
                                                            "ORDDATA",
                                                            "ORDPLUGINS",
                                                            "ORDSYS",
                                                            "SI_INFORMTN_SCHEMA",
                                                            "WMSYS",
                                                            "CTXSYS",
                                                            "MDSYS",
                                                            "FLOWS_FILES",
                                                            "APEX_PUBLIC_USER",
                                                            "APEX_INSTANCE_ADMIN",
                                                            "APEX_LISTENER",
                                                            "APEX_REST_PUBLIC_USER",
                                                            "APEX_SESSION",
                                                            "REMOTE_SCHEDULER_AGENT",
                                                            "DBSFWUSER",
                                                            "ORACLE_OCM",
                                                            "DIP",
                                                            "APPQOSSYS",
                                                            "OJVMSYS",
                                                            "ANONYMOUS",
                                                            "GGSYS",
                                                            "DGPDB_INT",
                                                            "OPS$ORACLE",
                                                            "VECSYS",
                                                            "BAASSYS",
                                                            "GGSHAREDCAP",
                                                            "PDBADMIN"};
  // The prefixes cover whole families of names, so a schema counts as a system one without being
  // in the list.
  if (name.starts_with("APEX_") || name.starts_with("FLOWS_")) return true;
  return std::find(kSystem.begin(), kSystem.end(), name) != kSystem.end();
}

std::string oracle_type_description(const client::ColumnInfo& c) {
  switch (c.type) {
    case 1:
      return fmt::format("Varchar2({})", c.size);
    case 96:
      return fmt::format("Char({})", c.size);
    case 23:
      return fmt::format("Raw({})", c.size);
    case 2:
      // A scale of -127 marks a binary-precision float only when a precision comes with it:
      // precision 126 gives "Float(126)", while precision 0 with the same scale falls through to
      // "Number(0, -127)".
      if (c.scale == -127 && c.precision > 0) return fmt::format("Float({})", c.precision);
      return fmt::format("Number({}, {})", c.precision, c.scale);
    case 8:
      return "Long";
    case 24:
      return "LongRaw";
    case 11:
    case 104:
      return "Rowid";
    case 12:
      return "Date";
    case 100:
      return "BinaryFloat";
    case 101:
      return "BinaryDouble";
    case 112:
      return "CLOB";
    case 113:
      return "BLOB";
    case 114:
      return "BFILE";
    case 116:
      return "RefCursor";
    case 119:
      return "Json";
    case 180:
      return fmt::format("Timestamp({})", c.scale);
    case 181:
      return fmt::format("TimestampTZ({})", c.scale);
    case 231:
      return fmt::format("TimestampLTZ({})", c.scale);
    case 182:
      return fmt::format("IntervalYM({})", c.precision);
    case 183:
      return fmt::format("IntervalDS({}, {})", c.precision, c.scale);
    case 252:
      return "Boolean";
    case 108:
      return "Object";
    default:
      // An unmapped code stays visible in the text and is not an error: 7 gives "Unknown(7)".
      return fmt::format("Unknown({})", c.type);
  }
}

// True when a row was fetched, false at the end of the rows. It does not look at any stop; the
// overload taking a HeldSession does that first.
Result<bool> next_row(Statement& stmt) {
  auto row = stmt.fetch();
  if (!row) return errf("Row error: {}", row.error());
  return *row;
}

// The session is handed to the caller and closes with its last owner. It is attached to no
// OracleStop, so a target's stop does not reach it.
Result<std::shared_ptr<Session>> probe_oracle_connection(const std::string& user, const std::string& password,
                                                         const std::string& connect_string) {
  auto s = Session::open(user, password, connect_string);
  if (!s) return err(query::translate_oracle_error(s.error()));
  return std::shared_ptr<Session>(std::move(*s));
}

Result<void> test_oracle_connection(const OracleTarget& t) {
  auto session = VN_TRY(open_session(t));
  // Asking for the version is a further library call, so a stop since the logon is looked for
  // first.
  VN_TRY(session.check());
  auto v = VN_TRY(session->server_version());
  log::info(kDatasourceLogTarget, "Oracle connection test successful, version: {}.{}.{}, banner: {}", v.major,
            v.minor, v.update, v.banner);
  return {};
}

Result<std::string> get_oracle_version(const OracleTarget& t) {
  auto session = VN_TRY(open_session(t));
  if (auto live = session.check(); !live) return errf("Failed to get version: {}", live.error());
  auto v = session->server_version();
  if (!v) return errf("Failed to get version: {}", v.error());
  return fmt::format("{}.{}.{}", v->major, v->minor, v->update);
}

Result<std::vector<std::string>> query_oracle_schemas(const OracleTarget& t) {
  auto names = VN_TRY(
      list_names(t, "SELECT USERNAME FROM ALL_USERS ORDER BY USERNAME", {}, "Failed to query schemas: {}"));
  // System schemas are removed after the listing is complete, so their names count against the
  // reply cap as well.
  std::erase_if(names, [](const std::string& n) { return is_oracle_system_schema(n); });
  return names;
}

Result<std::vector<std::string>> query_oracle_tables(const OracleTarget& t, const std::string& schema) {
  // The schema goes in as a bound value, so quotes in it cannot change the statement. It must
  // match the stored owner name exactly, case included.
  return list_names(t, "SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = :sch ORDER BY TABLE_NAME", {schema},
                    "Failed to query tables: {}");
}

Result<std::vector<std::string>> query_oracle_views(const OracleTarget& t, const std::string& schema) {
  return list_names(t, "SELECT VIEW_NAME FROM ALL_VIEWS WHERE OWNER = :sch ORDER BY VIEW_NAME", {schema},
                    "Failed to query views: {}");
}

Result<std::string> query_oracle_view_ddl(const OracleTarget& t, const std::string& schema,
                                          const std::string& view) {
  // ALL_VIEWS shows only views the user may access, so "View not found" also answers for one that
  // exists but is not visible.
  return first_text(
      t, "SELECT TEXT FROM ALL_VIEWS WHERE OWNER = :sch AND VIEW_NAME = :vw", {schema, view},
      Failures{.execute = "Failed to get view DDL: {}", .value = "Failed to parse view DDL: {}"},
      "View not found");
}

Result<std::string> query_oracle_table_ddl(const OracleTarget& t, const std::string& schema,
                                           const std::string& table) {
  // The table is bound before the schema because :tbl comes before :sch in this text, the reverse
  // of the other queries here.
  return first_text(t, "SELECT DBMS_METADATA.GET_DDL('TABLE', :tbl, :sch) FROM DUAL", {table, schema},
                    Failures{.prepare = "Failed to build DDL statement: {}",
                             .execute = "Failed to get DDL: {}",
                             .value = "Failed to parse DDL: {}"},
                    "Table not found");
}

Result<std::vector<records::OracleColumnInfo>> query_oracle_columns(const OracleTarget& t,
                                                                    const std::string& schema,
                                                                    const std::string& table) {
  auto session = VN_TRY(open_session(t));
  auto stmt = VN_TRY(
      run_catalogue(session,
                    "SELECT COLUMN_NAME, DATA_TYPE, NULLABLE, DATA_LENGTH, DATA_PRECISION, DATA_SCALE, "
                    "CHAR_LENGTH FROM ALL_TAB_COLUMNS WHERE OWNER = :sch AND TABLE_NAME = :tbl ORDER "
                    "BY COLUMN_ID",
                    {schema, table}, Failures{.execute = "Failed to query columns: {}"}));
  std::vector<records::OracleColumnInfo> out;
  HeldReply held;
  while (VN_TRY(next_row(session, *stmt))) {
    records::OracleColumnInfo c;
    // Cell indexes follow the order of the SELECT list, so a change to that list must be made here
    // too.
    c.name = VN_TRY(required(*stmt, 0, "Column error: {}"));
    c.data_type = VN_TRY(required(*stmt, 1, "Column error: {}"));
    VN_TRY(held.hold(c.name));
    VN_TRY(held.hold(c.data_type));
    // A nullability that is missing or unreadable counts as nullable.
    c.nullable = optional_text(*stmt, 2).value_or("Y") == "Y";
    c.data_length = as_i64(optional_text(*stmt, 3));
    // Empty for a column without a declared precision, such as a plain NUMBER, where the catalogue
    // holds NULL.
    c.data_precision = as_i64(optional_text(*stmt, 4));
    c.data_scale = as_i64(optional_text(*stmt, 5));
    c.char_length = as_i64(optional_text(*stmt, 6));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<records::OracleIndexInfo>> query_oracle_indexes(const OracleTarget& t,
                                                                   const std::string& schema,
                                                                   const std::string& table) {
  auto session = VN_TRY(open_session(t));
  auto stmt = VN_TRY(run_catalogue(session,
                                   "SELECT i.INDEX_NAME, i.UNIQUENESS, i.INDEX_TYPE, ic.COLUMN_NAME FROM "
                                   "ALL_INDEXES i JOIN ALL_IND_COLUMNS ic ON "
                                   "i.INDEX_NAME = ic.INDEX_NAME AND i.OWNER = ic.INDEX_OWNER WHERE i.OWNER "
                                   "= :sch AND i.TABLE_NAME = :tbl ORDER "
                                   "BY i.INDEX_NAME, ic.COLUMN_POSITION",
                                   {schema, table}, Failures{.execute = "Failed to query indexes: {}"}));
  // The join gives one row per index column, so rows are folded by index name. An index on (A, B)
  // arrives as two rows and becomes one entry with columns A and B, kept in index order by the
  // sort on COLUMN_POSITION.
  std::map<std::string, records::OracleIndexInfo> by_name;
  HeldReply held;
  while (VN_TRY(next_row(session, *stmt))) {
    std::string name = VN_TRY(required(*stmt, 0, "Column error: {}"));
    const std::string uniqueness = optional_text(*stmt, 1).value_or("NONUNIQUE");
    const std::string type = optional_text(*stmt, 2).value_or("NORMAL");
    std::string column = VN_TRY(required(*stmt, 3, "Column error: {}"));
    // Every row adds a column text, so it is counted before the branch; the index name and type
    // are counted just once, when the entry is created.
    VN_TRY(held.hold(column));
    auto it = by_name.find(name);
    if (it != by_name.end()) {
      it->second.columns.push_back(std::move(column));
      continue;
    }
    VN_TRY(held.hold(name));
    VN_TRY(held.hold(type));
    records::OracleIndexInfo index;
    // Copied, not moved, because the name is still needed as the map key below.
    index.name = name;
    index.columns.push_back(std::move(column));
    index.is_unique = uniqueness == "UNIQUE";
    index.index_type = type;
    by_name.emplace(std::move(name), std::move(index));
  }
  std::vector<records::OracleIndexInfo> out;
  // The entries are moved out and leave the map hollow, so it must not be read after this loop.
  for (auto& [name, index] : by_name) out.push_back(std::move(index));
  records::sort_indexes(out);
  return out;
}

}  // namespace vn::kinds::oracle
