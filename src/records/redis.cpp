/*
 * Turns Redis replies the caller already holds into records: the page builders move the list in
 * and derive `has_more` from the cursor, where 0 means the scan is complete, and the sorted-set
 * builder pairs up a flat reply.
 */
#include "records/redis.h"

#include <charconv>
#include <utility>

#include "text/hex.h"

namespace vn::records {

RedisKeyPage redis_key_page(std::uint64_t cursor, std::vector<std::string> keys) {
  return {cursor, std::move(keys), cursor != 0};
}

RedisSetPage redis_set_page(std::uint64_t cursor, std::vector<std::string> members) {
  return {cursor, std::move(members), cursor != 0};
}

RedisHashPage redis_hash_page(std::uint64_t cursor, std::vector<RedisHashField> fields) {
  return {cursor, std::move(fields), cursor != 0};
}

RedisKeySearchResult redis_key_search_result(std::vector<std::string> keys, std::size_t limit) {
  // Counted before `keys` is moved from. With a limit of 100, 100 keys give true even if no more
  // exist; 99 give false.
  const bool more = keys.size() >= limit;
  return {std::move(keys), more};
}

namespace {

// Redis score texts: a decimal number, "inf", "-inf" (also "+inf").
double score_of(std::string_view text) {
  if (text == "inf" || text == "+inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  double value = 0;
  const char* begin = text.data();
  // from_chars rejects a leading plus, so "+1.5" is read from the "1".
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // The whole text must be consumed: "1.5x" stops at the x and gives 0, not 1.5.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::vector<RedisZsetMember> redis_zset_members(const std::vector<std::string>& reply) {
  std::vector<RedisZsetMember> out;
  out.reserve(reply.size() / 2);
  // Testing i + 1 keeps the score index in range: five elements give two pairs, an empty reply
  // none.
  for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
    out.push_back({score_of(reply[i + 1]), text::hex_tagged_text(reply[i])});
  }
  return out;
}

}  // namespace vn::records
