// Rows of a 5,000 x 10 result written straight into the reply text, against the same rows
// held as generic values and written by nlohmann's dump().

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "query/result_rows.h"

namespace {

// Both benchmarks multiply their iterations by this count, so it must stay equal to the number of
// rows driver_rows() builds.
constexpr std::size_t kRows = 5000;
constexpr std::size_t kColumns = 10;

// Driver values of one row: integers, decimals as text, names, a time stamp, doubles, a NULL.
struct DriverRow {
  std::int64_t id;
  std::int64_t count;
  std::string name;
  std::string email;
  std::string amount;
  std::string created_at;
  double ratio;
  double score;
  bool active;
  bool has_note;  // false: NULL
};

// Built once, on the first call, and shared by both benchmarks so that they write the same data.
// The vector never changes afterwards, so DriverSource may keep pointers into it.
const std::vector<DriverRow>& driver_rows() {
  static const std::vector<DriverRow> rows = [] {
    std::vector<DriverRow> v;
    v.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      // Values follow from the index alone, so each run gets the same rows. Row 30, for example,
      // has count 30 * 37 % 1000 = 110, amount "30.25", ratio 3.75, active true and a note, since
      // 30 divides by 3.
      v.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(i * 37 % 1000),
                   "user name " + std::to_string(i), "user" + std::to_string(i) + "@example.com",
                   std::to_string(i) + ".25", "2026-12-15 08:30:00", 0.125 * static_cast<double>(i),
                   1.0 / (1.0 + i), i % 2 == 0, i % 3 == 0});
    }
    return v;
  }();
  return rows;
}

// The order must match the case numbers in DriverSource::write_cell, which picks a cell by its
// position here.
const char* const kNames[kColumns] = {"id",         "count", "name",  "email",  "amount",
                                      "created_at", "ratio", "score", "active", "note"};

// A forward-only cursor over driver_rows(): once next_row() has returned false, the object yields
// no more rows.
class DriverSource : public vn::query::RowSource {
 public:
  // Must have returned true before write_cell() is called, because row_ is null until then.
  vn::Result<bool> next_row() override {
    if (next_ == driver_rows().size()) return false;
    row_ = &driver_rows()[next_++];
    return true;
  }
  std::vector<vn::query::ColumnDescriptor> columns() override {
    std::vector<vn::query::ColumnDescriptor> c;
    // Every column gets the same type name; write_cell() chooses the writer call by index and
    // never looks at it.
    for (const char* n : kNames) c.push_back({n, "VARCHAR"});
    return c;
  }
  std::size_t cell_count() const override { return kColumns; }
  void write_cell(std::size_t column, vn::json::Writer& out) override {
    switch (column) {
      case 0:
        out.write_int(row_->id);
        break;
      case 1:
        out.write_int(row_->count);
        break;
      case 2:
        out.write_string(row_->name);
        break;
      case 3:
        out.write_string(row_->email);
        break;
      case 4:
        out.write_string(row_->amount);
        break;
      case 5:
        out.write_string(row_->created_at);
        break;
      case 6:
        out.write_double(row_->ratio);
        break;
      case 7:
        out.write_double(row_->score);
        break;
      case 8:
        out.write_bool(row_->active);
        break;
      // Column 9, the note: a string in every third row and null in the others.
      default:
        if (row_->has_note) {
          out.write_string("note");
        } else {
          out.write_null();
        }
    }
  }

 private:
  std::size_t next_ = 0;
  const DriverRow* row_ = nullptr;
};

void BM_RowsStraightToText(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new source for each iteration, since one pass uses it up.
    DriverSource source;
    auto rows = vn::query::assemble_rows(source);
    std::string reply = vn::query::query_response_json(*rows);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // Counts rows rather than replies, so the reported rate is rows per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_RowsStraightToText)->Unit(benchmark::kMicrosecond);

// The same rows already held as generic values; only dump() is timed.
void BM_GenericValuesDump(benchmark::State& state) {
  // Built before the timed loop, so the cost of making the generic values stays out of the figure.
  // An nlohmann::json object keeps its keys sorted, so each row's text starts with "active", not
  // "id".
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : driver_rows()) {
    nlohmann::json row = nlohmann::json::object();
    row["id"] = r.id;
    row["count"] = r.count;
    row["name"] = r.name;
    row["email"] = r.email;
    row["amount"] = r.amount;
    row["created_at"] = r.created_at;
    row["ratio"] = r.ratio;
    row["score"] = r.score;
    row["active"] = r.active;
    // Both branches are spelled as json because the conditional operator needs one common type.
    row["note"] = r.has_note ? nlohmann::json("note") : nlohmann::json(nullptr);
    rows.push_back(std::move(row));
  }
  // nlohmann reads a braced list of pairs that each start with a string as an object, while kNames
  // becomes an array of strings.
  nlohmann::json reply = {{"success", true},
                          {"results", {{"columns", kNames}, {"rows", std::move(rows)}, {"truncated", false}}},
                          {"error", nullptr}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = reply.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_GenericValuesDump)->Unit(benchmark::kMicrosecond);

}  // namespace
