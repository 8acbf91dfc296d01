#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"

namespace vn::json {

// One member as written: its separator starts at `begin`, its value ends at `end`.
struct Writer::Member {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

Result<void> Writer::write_read_value(Reader& in, Numbers numbers) {
  struct Frame {
    bool object = false;
    bool first = true;
    std::vector<Member> members;
  };
  std::vector<Frame> stack;
  nlohmann::json scalar;
  std::string key;
  for (;;) {
    const int c = in.peek_nonws();
    if (c == '[' || c == '{') {
      VN_TRY(in.open(true, true, "a value"));
      if (c == '[') {
        begin_array();
      } else {
        begin_object();
      }
      stack.push_back(Frame{c == '{'});
    } else if (numbers == Numbers::as_written && (c == '-' || (c >= '0' && c <= '9'))) {
      const std::string_view number = VN_TRY(in.read_number_text());
      before_value();
      put(number.data(), number.size());
    } else {
      // Scalars go through the generic read, so that their checks and forms are its own.
      VN_TRY(in.read_any(scalar));
      write_value(scalar);
    }
    // A value is complete: close what ends, then move to the next element or member.
    for (;;) {
      if (stack.empty()) return ok();
      Frame& top = stack.back();
      if (top.object) {
        if (!top.members.empty()) top.members.back().end = size_;
        if (VN_TRY(in.next_key(top.first, key))) {
          VN_TRY(in.object_colon());
          top.members.push_back(Member{key, size_, 0});
          this->key(key);
          break;
        }
        VN_TRY(in.end_map());
        order_members(top.members);
        end_object();
      } else {
        if (VN_TRY(in.next_element(top.first))) break;
        VN_TRY(in.end_seq());
        end_array();
      }
      in.leave();
      stack.pop_back();
    }
  }
}

std::optional<std::string> document_json(std::string_view text) {
  // Each level costs at least one byte of the text.
  const int depth = text.size() < 1'000'000'000 ? static_cast<int>(text.size()) + 2 : 1'000'000'002;
  Reader reader(text, depth);
  Writer out;
  if (!out.write_read_value(reader, Writer::Numbers::as_written) || !reader.end()) return std::nullopt;
  return out.take();
}

void Writer::order_members(std::vector<Member>& members) {
  const auto ascending = [](const Member& a, const Member& b) { return a.key < b.key; };
  // Already strictly ascending (no repeated key either): as written.
  if (std::adjacent_find(members.begin(), members.end(),
                         [&](const Member& a, const Member& b) { return !ascending(a, b); }) == members.end())
    return;
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ascending(members[a], members[b]); });
  // Each member's separator: nothing or a comma, then in the pretty form a line break and the
  // indentation of the object's members.
  const std::size_t indent = pretty_ ? 1 + open_.size() * 2 : 0;
  const std::size_t start = members.front().begin;
  const std::string region(data_ + start, size_ - start);
  size_ = start;
  bool first = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Of a repeated key only the last one written counts; the stable sort keeps it last.
    if (k + 1 < order.size() && members[order[k]].key == members[order[k + 1]].key) continue;
    const Member& m = members[order[k]];
    const std::size_t skip = indent + (order[k] == 0 ? 0 : 1);
    if (!first) put(',');
    if (pretty_) newline_indent(open_.size());
    first = false;
    put(region.data() + (m.begin - start) + skip, m.end - m.begin - skip);
  }
}

}  // namespace vn::json
