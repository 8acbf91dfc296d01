// Writing a query-result-sized generic value (5,000 rows x 10 mixed columns): our writer against
// nlohmann's dump(), plus reading the same text back with both parsers.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace {

// The values depend on i alone, so all four benchmarks work on the same data in every run.
// nlohmann's default object sorts its keys, so the text has them in alphabetical order, not in the
// order set here.
nlohmann::json make_rows() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    nlohmann::json row = nlohmann::json::object();
    row["id"] = i;
    // Crosses zero to cover both signs: row 155 holds -7122 and row 156 holds 797.
    row["balance"] = -1234567 + i * 7919;
    row["price"] = 19.99 + i * 0.01;
    // The 3 avoids a division by zero in row 0 and starts the column at 1/3, a double that needs
    // many digits.
    row["ratio"] = 1.0 / (i + 3);
    row["name"] = "customer " + std::to_string(i);
    // The newline and the quotes force escaping, and the Chinese text adds multi-byte UTF-8.
    row["note"] = "line one\nline \"two\" 中文 " + std::to_string(i * 31);
    row["active"] = i % 3 == 0;
    row["deleted_at"] = nullptr;
    // Above the signed 64-bit maximum yet within the unsigned range, so these numbers need the
    // unsigned path.
    row["big"] = std::uint64_t{18000000000000000000u} + static_cast<std::uint64_t>(i);
    row["created_at"] = "2024-03-01 12:34:56";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Built on the first call, which each benchmark makes before its loop, so the building is not
// timed.
const nlohmann::json& rows() {
  static const nlohmann::json value = make_rows();
  return value;
}

void BM_WriterRows(benchmark::State& state) {
  const auto& value = rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vn::json::to_text(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Each pass writes the same text, so the last size times the iteration count is the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriterRows)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpRows(benchmark::State& state) {
  const auto& value = rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_NlohmannDumpRows)->Unit(benchmark::kMillisecond);

void BM_ParseRows(benchmark::State& state) {
  const std::string text = vn::json::to_text(rows());
  for (auto _ : state) {
    auto value = vn::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseRows)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseRows(benchmark::State& state) {
  // Uses the same writer as BM_ParseRows, so both parsers read identical bytes.
  const std::string text = vn::json::to_text(rows());
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_NlohmannParseRows)->Unit(benchmark::kMillisecond);

}  // namespace
