/*
 * Sends Elasticsearch's REST requests and turns each answer into a record or an error text. The
 * operations share one path: make_request builds the request, head_of sorts out failures before
 * the response head, then the status is checked and the body parsed. The documents search runs
 * that path up to twice, the second time with a more lenient query. The probe stops after the
 * status check and leaves the body to its caller, which can pass it to elasticsearch_version_of.
 * No state is kept between calls.
 */
#include "kinds/elasticsearch/client.h"

#include <functional>
#include <variant>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/record.h"
#include "log/log.h"
#include "query/search_terms.h"
#include "text/utf8.h"

namespace vn::kinds::elasticsearch {
namespace {

constexpr std::string_view kAuthFailed = "Authentication failed: invalid username or password";
// The check against this limit is strict, so a body of exactly 65536 bytes is still parsed.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// Null for a missing key and for a value that is not an object, so lookups can be chained through
// an answer of unexpected shape. The pointer leads into `v`, which must outlive it.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

net::HttpRequest make_request(const ElasticsearchConfig& c, std::string method, std::string path,
                              const HttpTimings& timings) {
  net::HttpRequest r = net::request_to(c.host, c.port, c.params, c.proxy, timings.limit, timings.deadline);
  r.method = std::move(method);
  r.path = std::move(path);
  // Basic authentication only with both a user name and a password.
  if (c.username && c.password) {
    r.username = c.username;
    r.password = c.password;
  }
  return r;
}

// The response head, or the text of a failure before it.
struct HeadTexts {
  // A view, so it has to be given a string literal; the deadline text is put together at run time
  // and is therefore owned.
  std::string_view send_prefix;  // "Connection failed: "
  std::string deadline;          // "Connection timed out after 10 seconds"
};

// A build failure passes its text unchanged, a deadline replaces it with the caller's wording, and
// a send failure gets the caller's prefix: "refused" during a search reads "Search failed:
// refused".
Result<net::HttpResponse> head_of(net::HttpOutcome outcome, const HeadTexts& texts) {
  if (auto* response = std::get_if<net::HttpResponse>(&outcome)) return std::move(*response);
  auto& failure = std::get<net::HttpFailure>(outcome);
  switch (failure.kind) {
    case net::HttpFailureKind::build:
      return Err{std::move(failure.text)};
    case net::HttpFailureKind::deadline:
      return Err{texts.deadline};
    case net::HttpFailureKind::send:
      break;
  }
  return Err{std::string(texts.send_prefix) + failure.text};
}

// The status check, then the body text ("{prefix}{client's text}" when it did not arrive whole).
Result<std::string> checked_text(net::HttpResponse&& response, std::string_view parse_prefix) {
  // The status goes before the body error: a refused request whose body broke off is still
  // reported by its status, with whatever part of the body arrived.
  if (response.status < 200 || response.status > 299)
    return err(parse_elasticsearch_error(response.status, response.body));
  if (response.body_error) return Err{std::string(parse_prefix) + *response.body_error};
  return std::move(response.body);
}

// The status check, then the body read by `read` ("{prefix}{reader's or client's text}"). The body
// is dropped before the answer is handed on.
template <class T>
Result<T> read_checked(net::HttpResponse&& response, std::string_view parse_prefix,
                       const std::function<Result<T>(std::string_view)>& read) {
  // The body lives in this local while `read` runs and is gone on return, so T must own its data
  // and keep no view into the text.
  auto text = checked_text(std::move(response), parse_prefix);
  if (!text) return Err{std::move(text).error()};
  auto value = read(*text);
  if (!value) return Err{std::string(parse_prefix) + value.error()};
  return std::move(*value);
}

Result<records::ElasticsearchSearchResult> read_search_hits(std::string_view text) {
  return records::read_search_answer(text, false);
}

HeadTexts connection_texts(const HttpTimings& t) {
  return HeadTexts{"Connection failed: ", "Connection timed out after " + net::duration_text(t.deadline)};
}

HeadTexts search_texts(const HttpTimings& t) {
  return HeadTexts{"Search failed: ", "Search timed out after " + net::duration_text(t.deadline)};
}

// "first word… (N bytes)": enough to tell searches apart in a log without keeping what was searched.
std::string log_form(std::string_view text) {
  std::string_view t = text::trim(text);
  // Bytes are compared as unsigned so that UTF-8 bytes from 0x80 up count as part of the word; as
  // signed chars they could be negative and end it. The length is that of the untrimmed text: "foo
  // bar" is logged as "foo… (7 bytes)".
  std::size_t end = 0;
  while (end < t.size() && static_cast<unsigned char>(t[end]) > 0x20) ++end;
  return fmt::format("{}… ({} bytes)", t.substr(0, end), text.size());
}

// The parameters are references, which a coroutine does not copy into its frame. The caller must
// await it at once, while its own locals are alive, and not store or spawn it.
asio::awaitable<Result<records::ElasticsearchSearchResult>> post_elasticsearch_search(
    const ElasticsearchConfig& config, const std::string& index, const std::string& from,
    const std::string& size, const nlohmann::json& body, const HttpTimings& timings) {
  net::HttpRequest request = make_request(config, "POST", "/" + index_segment(index) + "/_search", timings);
  request.query = fmt::format("from={}&size={}", net::percent_encode(from), net::percent_encode(size));
  request.json_body = json::to_text(body);
  request.deadline_wins_tie = true;  // the deadline starts first: a slow head reads as timed out
  auto head = head_of(co_await net::http_request(std::move(request)), search_texts(timings));
  if (!head) co_return Err{std::move(head).error()};
  co_return read_checked<records::ElasticsearchSearchResult>(std::move(*head), "Failed to parse search response: ",
                                                             read_search_hits);
}

}  // namespace

std::string index_segment(std::string_view index) {
  // The second argument lists the characters left as they are, so a pattern over several indices
  // still works: `logs*,a b` becomes `logs*,a%20b`.
  return net::percent_encode(index, "*,:");
}

// Looks for the most specific reason first: that of the first root cause, then the error's own.
// {"error":{"reason":"bad","root_cause":[{"reason":"no field x"}]}} gives "no field x" after the
// status; without the root cause it gives "bad".
std::string parse_elasticsearch_error(long status, std::string_view body) {
  if (status == 401) return std::string(kAuthFailed);
  const std::string shown = net::http_status_text(status);
  // An error answer is a short object; a body of another kind is not looked into (a value of all
  // of it would take several times its size).
  if (body.size() > kErrorBodyBytes) return fmt::format("Request failed: HTTP {}", shown);
  // The parser rejects ill-formed UTF-8, so stray bytes are replaced first to keep the reason
  // readable. The last argument turns exceptions off: a body that is not JSON comes back as a
  // discarded value.
  auto doc = nlohmann::json::parse(text::to_utf8_lossy(body), nullptr, false);
  if (doc.is_discarded()) return fmt::format("Request failed: HTTP {}", shown);
  const nlohmann::json* error = member(doc, "error");
  std::string reason;
  const nlohmann::json* causes = error ? member(*error, "root_cause") : nullptr;
  const nlohmann::json* first_reason =
      causes && causes->is_array() && !causes->empty() ? member(causes->front(), "reason") : nullptr;
  if (first_reason && first_reason->is_string()) {
    reason = first_reason->get<std::string>();
  } else if (const nlohmann::json* r = error ? member(*error, "reason") : nullptr; r && r->is_string()) {
    reason = r->get<std::string>();
  }
  if (!reason.empty()) return fmt::format("HTTP {}: {}", shown, reason);
  // Reached only when no non-empty reason was chosen. The outer reason can still hold text here,
  // because an empty string in the first root cause wins the choice above. A `type` that was found
  // also means `error` is not null.
  const nlohmann::json* type = error ? member(*error, "type") : nullptr;
  if (type && type->is_string()) {
    const nlohmann::json* r = member(*error, "reason");
    return fmt::format("HTTP {}: [{}] {}", shown, type->get<std::string>(),
                       r && r->is_string() ? r->get<std::string>() : std::string());
  }
  return fmt::format("Request failed: HTTP {}", shown);
}

asio::awaitable<Result<std::vector<records::ElasticsearchIndex>>> list_elasticsearch_indices(
    ElasticsearchConfig config, HttpTimings timings) {
  // Held until the coroutine ends, so it covers reading the answer as well; it must stay a named
  // local. The request is made after the wait, which therefore takes nothing from its time limits.
  const runtime::KeyedTurns::Turn turn = co_await net::wait_for_listing_turn(config.host, config.port);
  net::HttpRequest request = make_request(config, "GET", "/_cat/indices", timings);
  // The _cat endpoints answer with plain text columns unless JSON is asked for.
  request.query = "format=json";
  auto head = head_of(co_await net::http_request(std::move(request)), connection_texts(timings));
  if (!head) co_return Err{std::move(head).error()};
  co_return read_checked<std::vector<records::ElasticsearchIndex>>(
      std::move(*head), "Failed to parse indices response: ", records::read_indices_answer);
}

asio::awaitable<Result<records::ElasticsearchMapping>> get_elasticsearch_index_mapping(
    ElasticsearchConfig config, std::string index, HttpTimings timings) {
  net::HttpRequest request = make_request(config, "GET", "/" + index_segment(index) + "/_mapping", timings);
  auto head = head_of(co_await net::http_request(std::move(request)), connection_texts(timings));
  if (!head) co_return Err{std::move(head).error()};
  auto body = read_checked<nlohmann::json>(std::move(*head), "Failed to parse mapping response: ", json::parse);
  if (!body) co_return Err{std::move(body).error()};
  // The parse prefix belongs to the JSON step only; what mapping_from_answer returns is passed on
  // as it is. `index` may be moved here because the path was built from it earlier.
  co_return records::mapping_from_answer(std::move(*body), std::move(index));
}

std::string build_search_query(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  // One such character anywhere switches the whole text to query syntax: `status:200 foo` goes out
  // unchanged, while `status foo` becomes `*status* *foo*`.
  if (trimmed.find_first_of("*\"+|~():") != std::string_view::npos) return std::string(trimmed);
  std::string out;
  for (const std::string& term : query::wildcard_search_terms(trimmed)) {
    if (!out.empty()) out.push_back(' ');
    out += term;
  }
  return out;
}

asio::awaitable<Result<records::ElasticsearchSearchResult>> search_elasticsearch_query(
    std::optional<std::int64_t> from, std::optional<std::int64_t> size, ElasticsearchConfig config,
    std::string index, std::string query, HttpTimings timings) {
  const std::string processed = build_search_query(query);
  log::info(kOperationLogTarget, "ES search: raw='{}', processed='{}'", log_form(query), log_form(processed));
  // In these brace lists, a list made up wholly of pairs that begin with a string becomes an
  // object, and other lists become arrays. {"</em>"} is thus an array of one tag, which is the
  // form the highlighter takes.
  const nlohmann::json highlight = {{"fields", {{"*", nlohmann::json::object()}}},
                                    {"fragment_size", 200},
                                    {"post_tags", {"</em>"}},
                                    {"pre_tags", {"<em>"}}};
  // With neither value given, the request asks for from=0&size=50.
  const std::string from_text = std::to_string(from.value_or(0));
  const std::string size_text = std::to_string(size.value_or(50));
  nlohmann::json first = {{"highlight", highlight},
                          {"query", {{"query_string", {{"analyze_wildcard", true}, {"query", processed}}}}}};
  // A timeout or a refused login leads to the second attempt just as a syntax error does, so with
  // the default timings two slow attempts can take about 20 seconds together.
  auto answer = co_await post_elasticsearch_search(config, index, from_text, size_text, first, timings);
  if (!answer) {
    log::warn(kOperationLogTarget, "ES query_string failed: {}, falling back to simple_query_string",
              answer.error());
    // simple_query_string skips the invalid parts of a query instead of refusing it. It asks for
    // all terms with AND, whereas query_string, given no operator above, defaults to OR.
    nlohmann::json second = {
        {"highlight", highlight},
        {"query",
         {{"simple_query_string", {{"default_operator", "AND"}, {"fields", {"*"}}, {"query", processed}}}}}};
    // Overwrites the first error, which from here on exists only in the log; the caller sees the
    // second attempt's.
    answer = co_await post_elasticsearch_search(config, index, from_text, size_text, second, timings);
    if (!answer) co_return Err{std::move(answer).error()};
  }
  co_return answer;
}

asio::awaitable<Result<records::ElasticsearchSearchResult>> run_elasticsearch_dsl(std::string index,
                                                                                  ElasticsearchConfig config,
                                                                                  nlohmann::json body,
                                                                                  HttpTimings timings) {
  if (!body.is_object()) co_return err("Request body must be a JSON object");
  // Unlike the documents search, no from or size goes into the URL, so paging is up to the body,
  // and a failure is not retried in another form.
  net::HttpRequest request = make_request(config, "POST", "/" + index_segment(index) + "/_search", timings);
  request.json_body = json::to_text(body);
  request.deadline_wins_tie = true;
  auto head = head_of(co_await net::http_request(std::move(request)), search_texts(timings));
  if (!head) co_return Err{std::move(head).error()};
  co_return read_checked<records::ElasticsearchSearchResult>(
      std::move(*head), "Failed to parse search response: ",
      [](std::string_view text) { return records::read_search_answer(text, true); });
}

asio::awaitable<Result<net::HttpResponse>> probe_elasticsearch(ElasticsearchConfig config,
                                                               net::ProbeRead read, HttpTimings timings) {
  net::HttpRequest request = make_request(config, "GET", "/", timings);
  net::set_probe_read(request, read);
  auto head = head_of(co_await net::http_request(std::move(request)), connection_texts(timings));
  if (!head) co_return head;
  // Checks the status itself and not through checked_text, since the caller needs the whole
  // response. A 2xx answer may still carry a body_error, which a caller that uses the body has to
  // test.
  if (head->status < 200 || head->status > 299)
    co_return err(parse_elasticsearch_error(head->status, head->body));
  co_return head;
}

Result<std::string> elasticsearch_version_of(std::string_view answer) {
  json::Reader reader(answer);
  reader.check_skipped_values();  // refused as a whole parse of the answer would refuse it
  // A lookup in anything but an object finds nothing; a key given twice counts by its last value.
  std::string version = "unknown";
  // Both resets to "unknown" let the last duplicate win: {"version":{"number":"7.1"},"version":1}
  // ends as "unknown", not "7.1".
  auto number = [&](std::string_view key) -> Result<void> {
    if (key != "number") return reader.skip_value();
    if (reader.peek_nonws() == '"') return reader.read_string(version, "a string");
    version = "unknown";
    return reader.skip_value();
  };
  auto top = [&](std::string_view key) -> Result<void> {
    if (key != "version") return reader.skip_value();
    version = "unknown";
    return reader.peek_nonws() == '{' ? json::read_members(reader, number) : reader.skip_value();
  };
  // The kind of value is peeked at before reading, as read_members is for objects only; an answer
  // such as `[]` is skipped whole and gives "unknown".
  VN_TRY(reader.peek_nonws() == '{' ? json::read_members(reader, top) : reader.skip_value());
  VN_TRY(reader.end());
  return version;
}

}  // namespace vn::kinds::elasticsearch
