#pragma once

// Replies of the Redis browsing commands. Every key is always written; the only null is a score
// that is not finite.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace vn::records {

struct RedisKeyPage {
  std::uint64_t cursor = 0;
  std::vector<std::string> keys;
  bool has_more = false;  // cursor != 0
};

struct RedisSetPage {
  std::uint64_t cursor = 0;
  std::vector<std::string> members;
  bool has_more = false;
};

struct RedisHashField {
  std::string field;
  std::string value;
  bool operator==(const RedisHashField&) const = default;
};

struct RedisHashPage {
  std::uint64_t cursor = 0;
  std::vector<RedisHashField> fields;
  bool has_more = false;
};

struct RedisKeySearchResult {
  std::vector<std::string> keys;
  bool has_more = false;  // the number found reached the limit
};

struct RedisKeyInfo {
  std::string key;
  std::string type;  // TYPE's answer; "hex" for a string whose value is not UTF-8
  std::int64_t ttl = -1;
};

struct RedisZsetMember {
  double score = 0;  // written null when not finite
  std::string member;
  bool operator==(const RedisZsetMember&) const = default;
};

struct RedisStreamEntry {
  std::string id;
  std::vector<RedisHashField> fields;
  bool operator==(const RedisStreamEntry&) const = default;
};

// Pages whose `has_more` follows from the cursor.
RedisKeyPage redis_key_page(std::uint64_t cursor, std::vector<std::string> keys);
RedisSetPage redis_set_page(std::uint64_t cursor, std::vector<std::string> members);
RedisHashPage redis_hash_page(std::uint64_t cursor, std::vector<RedisHashField> fields);
RedisKeySearchResult redis_key_search_result(std::vector<std::string> keys, std::size_t limit);

// A ZRANGE WITHSCORES reply taken in pairs of member and score text; an unpaired last element is
// dropped, a member that is not UTF-8 is hex-tagged, a score that does not read as a number is 0.
std::vector<RedisZsetMember> redis_zset_members(const std::vector<std::string>& reply);

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::RedisKeyPage> {
  using P = vn::records::RedisKeyPage;
  static constexpr std::string_view name = "RedisKeyPage";
  static constexpr auto fields =
      std::tuple{field("cursor", &P::cursor), field("keys", &P::keys), field("has_more", &P::has_more)};
};

template <>
struct vn::json::Record<vn::records::RedisSetPage> {
  using P = vn::records::RedisSetPage;
  static constexpr std::string_view name = "RedisSetPage";
  static constexpr auto fields =
      std::tuple{field("cursor", &P::cursor), field("members", &P::members), field("has_more", &P::has_more)};
};

template <>
struct vn::json::Record<vn::records::RedisHashField> {
  using F = vn::records::RedisHashField;
  static constexpr std::string_view name = "RedisHashField";
  static constexpr auto fields = std::tuple{field("field", &F::field), field("value", &F::value)};
};

template <>
struct vn::json::Record<vn::records::RedisHashPage> {
  using P = vn::records::RedisHashPage;
  static constexpr std::string_view name = "RedisHashPage";
  static constexpr auto fields =
      std::tuple{field("cursor", &P::cursor), field("fields", &P::fields), field("has_more", &P::has_more)};
};

template <>
struct vn::json::Record<vn::records::RedisKeySearchResult> {
  using R = vn::records::RedisKeySearchResult;
  static constexpr std::string_view name = "RedisKeySearchResult";
  static constexpr auto fields = std::tuple{field("keys", &R::keys), field("has_more", &R::has_more)};
};

template <>
struct vn::json::Record<vn::records::RedisKeyInfo> {
  using K = vn::records::RedisKeyInfo;
  static constexpr std::string_view name = "RedisKeyInfo";
  static constexpr auto fields =
      std::tuple{field("key", &K::key), field("type", &K::type), field("ttl", &K::ttl)};
};

template <>
struct vn::json::Record<vn::records::RedisZsetMember> {
  using Z = vn::records::RedisZsetMember;
  static constexpr std::string_view name = "RedisZsetMember";
  static constexpr auto fields = std::tuple{field("score", &Z::score), field("member", &Z::member)};
};

template <>
struct vn::json::Record<vn::records::RedisStreamEntry> {
  using S = vn::records::RedisStreamEntry;
  static constexpr std::string_view name = "RedisStreamEntry";
  static constexpr auto fields = std::tuple{field("id", &S::id), field("fields", &S::fields)};
};
