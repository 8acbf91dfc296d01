/*
 * Turns the text of Elasticsearch replies into index, hit and search records. One pass over the
 * text fills them: a cursor class walks objects and arrays and hands each member to a callback,
 * which must consume exactly one value before the walk goes on. Nested callbacks follow the
 * nesting of the reply, from the search answer to its hits to a single hit. Both text readers
 * finish by checking the end of the input, so a bad tail fails even when the wanted members were
 * already read. The mapping functions instead work on an already parsed value.
 */
#include "records/elasticsearch.h"

#include <limits>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace vn::records {

namespace {

// The pointer refers into `value` and owns nothing; it is null when `value` is no object or lacks
// the name. This non-const form lets the caller move the member out.
nlohmann::json* member(nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
  const auto* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Moves the text out instead of copying it, so `value` must not be read for its content
// afterwards.
std::optional<std::string> taken_string(nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::move(value.get_ref<std::string&>());
}

// Takes both shapes of a total: 42 and {"value": 42} each give 42. A null pointer, a missing
// `value`, a fraction such as 4.0 or any other type gives 0.
std::int64_t total_of(const nlohmann::json* t) {
  if (!t) return 0;
  const nlohmann::json* v = t->is_object() ? member(*t, "value") : t;
  if (!v) return 0;
  // Must come before the integer test, which also holds for unsigned numbers: 9223372036854775808
  // would otherwise wrap to a negative total, while here it gives 0.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

// The answers are read member by member: the members picked out are read one at a time (small
// ones as generic values, passed-on ones straight to their text), every other value is only
// copied into a scratch text that is dropped. Every value still goes through the reader's own
// checks, so a text is refused exactly when, and with the error that, a whole parse gives.
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view text) : in_(text) {}

  int peek() { return in_.peek_nonws(); }

  Result<void> skip() {
    VN_TRY(scratch_.write_read_value(in_));
    // Emptied so that the next value turned into text does not start with this one.
    scratch_.clear();
    return ok();
  }
  Result<JsonText> text() {
    VN_TRY(scratch_.write_read_value(in_));
    return JsonText{scratch_.take()};
  }
  Result<nlohmann::json> value() {
    nlohmann::json v;
    VN_TRY(in_.read_any(v));
    return v;
  }

  // Calls `on(key)` for every member of the object at the cursor (which reads the member's value).
  template <class On>
  Result<void> members(On on) {
    VN_TRY(in_.open(false, true, "a map"));
    bool first = true;
    while (VN_TRY(in_.next_key(first, key_))) {
      VN_TRY(in_.object_colon());
      // The callback gets a reference to the shared `key_`, which a nested members() call
      // overwrites. A callback must therefore finish with its key before it descends into another
      // object.
      VN_TRY(on(std::as_const(key_)));
    }
    VN_TRY(in_.end_map());
    in_.leave();
    return ok();
  }
  // Calls `on()` for every element of the array at the cursor.
  template <class On>
  Result<void> elements(On on) {
    VN_TRY(in_.open(true, false, "a sequence"));
    bool first = true;
    while (VN_TRY(in_.next_element(first))) VN_TRY(on());
    VN_TRY(in_.end_seq());
    in_.leave();
    return ok();
  }
  std::size_t guess_array_length() const { return in_.guess_array_length(); }
  Result<void> end() { return in_.end(); }

 private:
  json::Reader in_;
  json::Writer scratch_;
  std::string key_;
};

// An element that is no object is consumed and still yields a hit with empty fields, so the list
// keeps one entry per element.
Result<ElasticsearchHit> read_hit(AnswerReader& in) {
  ElasticsearchHit h;
  if (in.peek() != '{') {
    VN_TRY(in.skip());
    return h;
  }
  VN_TRY(in.members([&](const std::string& key) -> Result<void> {
    if (key == "_index" || key == "_id") {
      auto v = VN_TRY(in.value());
      (key == "_index" ? h.index : h.id) = taken_string(v).value_or("");
    } else if (key == "_score") {
      auto v = VN_TRY(in.value());
      // A null score, as sorted searches return, becomes unset rather than 0.
      h.score = v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
    } else if (key == "_source") {
      h.source = VN_TRY(in.text());
    } else if (key == "highlight") {
      h.highlight = VN_TRY(in.text());
    } else {
      VN_TRY(in.skip());
    }
    return ok();
  }));
  return h;
}

// The member `hits` of the answer: `total` and the list `hits`.
Result<void> read_hits(AnswerReader& in, ElasticsearchSearchResult& r) {
  // The caller has already seen '{'; any other value would fail in members().
  return in.members([&](const std::string& key) -> Result<void> {
    if (key == "total") {
      const auto total = VN_TRY(in.value());
      r.total = total_of(&total);
      // A bare number has no members, so the relation is unset in that case.
      r.total_relation = string_member(total, "relation");
    } else if (key == "hits") {
      // Cleared before the type check, so a repeated `hits` that is no array leaves the list empty
      // instead of keeping the earlier hits.
      r.hits.clear();
      if (in.peek() != '[') return in.skip();
      r.hits.reserve(in.guess_array_length());
      return in.elements([&]() -> Result<void> {
        r.hits.push_back(VN_TRY(read_hit(in)));
        return ok();
      });
    } else {
      VN_TRY(in.skip());
    }
    return ok();
  });
}

}  // namespace

Result<std::vector<ElasticsearchIndex>> read_indices_answer(std::string_view answer) {
  AnswerReader in(answer);
  if (in.peek() != '[') {
    // The whole text is read before the refusal, so broken JSON reports the reader's own error,
    // and only well-formed text such as {"a": 1} gets the message below.
    VN_TRY(in.skip());
    VN_TRY(in.end());
    return err("the answer is not a JSON array");
  }
  std::vector<ElasticsearchIndex> out;
  out.reserve(in.guess_array_length());
  VN_TRY(in.elements([&]() -> Result<void> {
    ElasticsearchIndex index;
    if (in.peek() != '{') {
      VN_TRY(in.skip());
    } else {
      VN_TRY(in.members([&](const std::string& key) -> Result<void> {
        std::optional<std::string>* slot = key == "health"       ? &index.health
                                           : key == "status"     ? &index.status
                                           : key == "docs.count" ? &index.docs_count
                                           : key == "store.size" ? &index.store_size
                                                                 : nullptr;
        // `index` has no slot because the name is a plain string, not an optional; it is handled
        // apart below.
        if (slot == nullptr && key != "index") return in.skip();
        auto v = VN_TRY(in.value());
        if (slot != nullptr) {
          *slot = taken_string(v);
        } else {
          index.name = taken_string(v).value_or("");
        }
        return ok();
      }));
    }
    // An entry without a usable name is kept with an empty one. The empty test must come first,
    // since front() on an empty string is undefined.
    if (!index.name.empty() && index.name.front() == '.') return ok();
    out.push_back(std::move(index));
    return ok();
  }));
  VN_TRY(in.end());
  // The room was reserved before the dotted names were dropped, so some of it may be unused.
  out.shrink_to_fit();
  return out;
}

// Unlike the index list, an answer that is JSON but no object is no error here: it gives a result
// with total 0 and no hits.
Result<ElasticsearchSearchResult> read_search_answer(std::string_view answer, bool with_aggregations) {
  AnswerReader in(answer);
  ElasticsearchSearchResult r;
  if (in.peek() != '{') {
    VN_TRY(in.skip());
  } else {
    VN_TRY(in.members([&](const std::string& key) -> Result<void> {
      if (key == "hits") {
        // A repeated member counts with its last value only.
        r.total = 0;
        r.total_relation.reset();
        r.hits.clear();
        return in.peek() == '{' ? read_hits(in, r) : in.skip();
      }
      if (key == "aggregations" && with_aggregations) {
        auto text = VN_TRY(in.text());
        // Only a JSON null is written as these four characters; the string "null" keeps its quotes
        // and is passed on.
        if (text.text == "null") {
          r.aggregations.reset();
        } else {
          r.aggregations = std::move(text);
        }
        return ok();
      }
      return in.skip();
    }));
  }
  VN_TRY(in.end());
  return r;
}

// Looks under exactly the given name; if the answer has no such key, `mappings` stays null while
// the name is still filled in.
ElasticsearchMapping mapping_from_answer(const nlohmann::json& answer, std::string index_name) {
  ElasticsearchMapping m;
  if (const auto* index = member(answer, index_name)) {
    if (const auto* mappings = member(*index, "mappings")) m.mappings = *mappings;
  }
  m.index_name = std::move(index_name);
  return m;
}

ElasticsearchMapping mapping_from_answer(nlohmann::json&& answer, std::string index_name) {
  ElasticsearchMapping m;
  if (auto* index = member(answer, index_name)) {
    if (auto* mappings = member(*index, "mappings")) m.mappings = std::move(*mappings);
  }
  // Moved only now, because the lookup above still needs the name.
  m.index_name = std::move(index_name);
  return m;
}

}  // namespace vn::records
