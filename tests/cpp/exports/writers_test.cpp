// The bytes of the CSV and JSON result files, and how every writer fails.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "exports/format_queue.h"
#include "exports/result_file.h"

namespace korvane::exports {
namespace {

using arrow::field;

std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& values) {
  auto a = arrow::json::ArrayFromJSONString(type, values);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return *a;
}

std::shared_ptr<arrow::Array> doubles(const std::vector<double>& values) {
  arrow::DoubleBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return *b.Finish();
}

std::shared_ptr<arrow::RecordBatch> one_column(const std::shared_ptr<arrow::Array>& a, const std::string& name = "v") {
  return arrow::RecordBatch::Make(arrow::schema({field(name, a->type())}), a->length(), {a});
}

std::shared_ptr<arrow::RecordBatch> batch_of(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, a] : columns) {
    fields.push_back(field(name, a->type()));
    arrays.push_back(a);
  }
  int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-writers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name = "out") const { return (dir_ / name).string(); }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Writes `batches` to a new file and closes it; the error text or "".
  std::string export_batches(ResultFileFormat format, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                             std::shared_ptr<arrow::Schema> schema = nullptr, const std::string& name = "out",
                             WriterOptions options = {}) {
    if (!schema) schema = batches.empty() ? arrow::schema({}) : batches[0]->schema();
    auto writer = open_result_file(path(name), format, schema, options);
    if (!writer.ok()) return writer.error().text();
    for (const auto& b : batches) {
      auto s = (*writer)->write(*b);
      if (!s.ok()) return s.error().text();
    }
    auto s = (*writer)->close();
    return s.ok() ? "" : s.error().text();
  }

  std::filesystem::path dir_;
};

// One column "v" of the type; the CSV body after the header and the JSON
// Lines file.
struct ValueCase {
  const char* label;
  std::shared_ptr<arrow::Array> values;
  std::string csv;
  std::string jsonl;
};

std::vector<ValueCase> value_cases() {
  using namespace arrow;
  auto ree = *RunEndEncodedArray::Make(3, json_array(int32(), "[2, 3]"), json_array(utf8(), R"(["a,b", null])"));
  auto dict = *DictionaryArray::FromArrays(dictionary(int8(), utf8()), json_array(int8(), "[0, 1, null, 0, 2]"),
                                           json_array(utf8(), R"(["x,y", "z", null])"));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  return {
      {"int64", json_array(int64(), "[1, -2, null, 9223372036854775807]"), "1\n-2\n\"\"\n9223372036854775807\n",
       "{\"v\":1}\n{\"v\":-2}\n{}\n{\"v\":9223372036854775807}\n"},
      {"uint64", json_array(uint64(), "[18446744073709551615, 0]"), "18446744073709551615\n0\n",
       "{\"v\":18446744073709551615}\n{\"v\":0}\n"},
      {"int8", json_array(int8(), "[-128]"), "-128\n", "{\"v\":-128}\n"},
      {"boolean", json_array(boolean(), "[true, false, null]"), "true\nfalse\n\"\"\n",
       "{\"v\":true}\n{\"v\":false}\n{}\n"},
      {"float64", doubles({1.5, 1, -0.0, 0.1, 1e20, 1e-7, 5e-324, nan, inf, -inf}),
       "1.5\n1.0\n-0.0\n0.1\n1e+20\n1e-07\n5e-324\nNaN\ninf\n-inf\n",
       "{\"v\":1.5}\n{\"v\":1.0}\n{\"v\":-0.0}\n{\"v\":0.1}\n{\"v\":1e+20}\n{\"v\":1e-07}\n{\"v\":5e-324}\n"
       "{\"v\":null}\n{\"v\":null}\n{\"v\":null}\n"},
      {"float32 shortest in its own precision", json_array(float32(), "[0.1, 16777216]"), "0.1\n16777216.0\n",
       "{\"v\":0.1}\n{\"v\":16777216.0}\n"},
      {"float16", json_array(float16(), "[1.5, -2]"), "1.5\n-2.0\n", "{\"v\":1.5}\n{\"v\":-2.0}\n"},
      {"strings quoted only where needed",
       json_array(utf8(), R"(["a,b", "say \"hi\"", "cr\rx", "lf\nx", "  spaced  ", "", null, "\u00e9\\"])"),
       "\"a,b\"\n\"say \"\"hi\"\"\"\n\"cr\rx\"\n\"lf\nx\"\n  spaced  \n\"\"\n\"\"\n\xc3\xa9\\\n",
       "{\"v\":\"a,b\"}\n{\"v\":\"say \\\"hi\\\"\"}\n{\"v\":\"cr\\rx\"}\n{\"v\":\"lf\\nx\"}\n{\"v\":\"  spaced  \"}\n"
       "{\"v\":\"\"}\n{}\n{\"v\":\"\xc3\xa9\\\\\"}\n"},
      {"large string", json_array(large_utf8(), R"(["x\"y"])"), "\"x\"\"y\"\n", "{\"v\":\"x\\\"y\"}\n"},
      {"string view", json_array(utf8_view(), R"(["a long text, over twelve bytes"])"),
       "\"a long text, over twelve bytes\"\n", "{\"v\":\"a long text, over twelve bytes\"}\n"},
      {"binary as hex", json_array(binary(), R"(["ab", "", "\u0000"])"), "6162\n\"\"\n00\n",
       "{\"v\":\"6162\"}\n{\"v\":\"\"}\n{\"v\":\"00\"}\n"},
      {"large binary", json_array(large_binary(), R"(["\n,"])"), "0a2c\n", "{\"v\":\"0a2c\"}\n"},
      {"fixed-size binary", json_array(fixed_size_binary(2), R"(["AZ"])"), "415a\n", "{\"v\":\"415a\"}\n"},
      {"decimal128 at its scale", json_array(decimal128(7, 2), R"(["12345.67", "-0.05", "0.00", "1.20"])"),
       "12345.67\n-0.05\n0.00\n1.20\n",
       "{\"v\":\"12345.67\"}\n{\"v\":\"-0.05\"}\n{\"v\":\"0.00\"}\n{\"v\":\"1.20\"}\n"},
      {"decimal256", json_array(decimal256(40, 3), R"(["-1234567890123456789012345678901234.567"])"),
       "-1234567890123456789012345678901234.567\n", "{\"v\":\"-1234567890123456789012345678901234.567\"}\n"},
      {"decimal32", json_array(decimal32(4, 1), R"(["-12.5"])"), "-12.5\n", "{\"v\":\"-12.5\"}\n"},
      {"decimal64", json_array(decimal64(12, 0), R"(["123456789012"])"), "123456789012\n",
       "{\"v\":\"123456789012\"}\n"},
      {"date32", json_array(date32(), "[0, 19782, -1, 2932897, -719529]"),
       "1970-01-01\n2024-02-29\n1969-12-31\n10000-01-01\n-0001-12-31\n",
       "{\"v\":\"1970-01-01\"}\n{\"v\":\"2024-02-29\"}\n{\"v\":\"1969-12-31\"}\n{\"v\":\"10000-01-01\"}\n"
       "{\"v\":\"-0001-12-31\"}\n"},
      {"date64 by its day", json_array(date64(), "[1709164800000, -1]"), "2024-02-29\n1969-12-31\n",
       "{\"v\":\"2024-02-29\"}\n{\"v\":\"1969-12-31\"}\n"},
      {"time32 seconds", json_array(time32(TimeUnit::SECOND), "[0, 49507]"), "00:00:00\n13:45:07\n",
       "{\"v\":\"00:00:00\"}\n{\"v\":\"13:45:07\"}\n"},
      {"time32 milliseconds", json_array(time32(TimeUnit::MILLI), "[49507250, 49507000]"), "13:45:07.250\n13:45:07\n",
       "{\"v\":\"13:45:07.250\"}\n{\"v\":\"13:45:07\"}\n"},
      {"time64 micro", json_array(time64(TimeUnit::MICRO), "[49507000001, 49507120000]"),
       "13:45:07.000001\n13:45:07.120\n", "{\"v\":\"13:45:07.000001\"}\n{\"v\":\"13:45:07.120\"}\n"},
      {"time64 nano: 3, 6 or 9 digits",
       json_array(time64(TimeUnit::NANO), "[49507123456789, 49507100000000, 49507000010000, 86399999999999]"),
       "13:45:07.123456789\n13:45:07.100\n13:45:07.000010\n23:59:59.999999999\n",
       "{\"v\":\"13:45:07.123456789\"}\n{\"v\":\"13:45:07.100\"}\n{\"v\":\"13:45:07.000010\"}\n"
       "{\"v\":\"23:59:59.999999999\"}\n"},
      {"timestamp seconds", json_array(timestamp(TimeUnit::SECOND), "[1709214307, 0]"),
       "2024-02-29T13:45:07\n1970-01-01T00:00:00\n",
       "{\"v\":\"2024-02-29T13:45:07\"}\n{\"v\":\"1970-01-01T00:00:00\"}\n"},
      {"timestamp millis before the epoch", json_array(timestamp(TimeUnit::MILLI), "[-1, 1709214307500]"),
       "1969-12-31T23:59:59.999\n2024-02-29T13:45:07.500\n",
       "{\"v\":\"1969-12-31T23:59:59.999\"}\n{\"v\":\"2024-02-29T13:45:07.500\"}\n"},
      {"timestamp micros", json_array(timestamp(TimeUnit::MICRO), "[1709214307000001]"), "2024-02-29T13:45:07.000001\n",
       "{\"v\":\"2024-02-29T13:45:07.000001\"}\n"},
      {"timestamp nanos", json_array(timestamp(TimeUnit::NANO), "[1709214307123456789, -1]"),
       "2024-02-29T13:45:07.123456789\n1969-12-31T23:59:59.999999999\n",
       "{\"v\":\"2024-02-29T13:45:07.123456789\"}\n{\"v\":\"1969-12-31T23:59:59.999999999\"}\n"},
      {"timestamp in UTC", json_array(timestamp(TimeUnit::SECOND, "UTC"), "[1709214307]"),
       "2024-02-29T13:45:07+00:00\n", "{\"v\":\"2024-02-29T13:45:07+00:00\"}\n"},
      {"timestamp at a fixed offset", json_array(timestamp(TimeUnit::MILLI, "+05:30"), "[1709214307250]"),
       "2024-02-29T19:15:07.250+05:30\n", "{\"v\":\"2024-02-29T19:15:07.250+05:30\"}\n"},
      {"timestamp at a negative offset", json_array(timestamp(TimeUnit::SECOND, "-0330"), "[0]"),
       "1969-12-31T20:30:00-03:30\n", "{\"v\":\"1969-12-31T20:30:00-03:30\"}\n"},
      {"timestamp in a named zone, winter and summer",
       json_array(timestamp(TimeUnit::MICRO, "Europe/Paris"), "[1709214307000000, 1719835507000000]"),
       "2024-02-29T14:45:07+01:00\n2024-07-01T14:05:07+02:00\n",
       "{\"v\":\"2024-02-29T14:45:07+01:00\"}\n{\"v\":\"2024-07-01T14:05:07+02:00\"}\n"},
      {"timestamp nanos in New York",
       json_array(timestamp(TimeUnit::NANO, "America/New_York"), "[1709214307000000001]"),
       "2024-02-29T08:45:07.000000001-05:00\n", "{\"v\":\"2024-02-29T08:45:07.000000001-05:00\"}\n"},
      {"duration seconds", json_array(duration(TimeUnit::SECOND), "[90, 0]"), "PT90S\nPT0S\n",
       "{\"v\":\"PT90S\"}\n{\"v\":\"PT0S\"}\n"},
      {"duration millis, negative", json_array(duration(TimeUnit::MILLI), "[90500, -1]"), "PT90.500S\n-PT0.001S\n",
       "{\"v\":\"PT90.500S\"}\n{\"v\":\"-PT0.001S\"}\n"},
      {"duration micros", json_array(duration(TimeUnit::MICRO), "[1000001]"), "PT1.000001S\n",
       "{\"v\":\"PT1.000001S\"}\n"},
      {"duration nanos, the most negative", json_array(duration(TimeUnit::NANO), "[1, -9223372036854775808]"),
       "PT0.000000001S\n-PT9223372036.854775808S\n",
       "{\"v\":\"PT0.000000001S\"}\n{\"v\":\"-PT9223372036.854775808S\"}\n"},
      {"month interval", json_array(month_interval(), "[14, -1]"), "P14M\nP-1M\n",
       "{\"v\":\"P14M\"}\n{\"v\":\"P-1M\"}\n"},
      {"day-time interval", json_array(day_time_interval(), "[[3, 1500]]"), "P3DT1.500S\n", "{\"v\":\"P3DT1.500S\"}\n"},
      {"month-day-nano interval", json_array(month_day_nano_interval(), "[[1, 2, 3]]"), "P1M2DT0.000000003S\n",
       "{\"v\":\"P1M2DT0.000000003S\"}\n"},
      {"null type", json_array(null(), "[null, null]"), "\"\"\n\"\"\n", "{}\n{}\n"},
      {"dictionary by its values", dict, "\"x,y\"\nz\n\"\"\n\"x,y\"\n\"\"\n",
       "{\"v\":\"x,y\"}\n{\"v\":\"z\"}\n{}\n{\"v\":\"x,y\"}\n{}\n"},
      {"run-end encoded by its values", ree, "\"a,b\"\n\"a,b\"\n\"\"\n", "{\"v\":\"a,b\"}\n{\"v\":\"a,b\"}\n{}\n"},
  };
}

TEST_F(WritersTest, ValueTexts) {
  for (const auto& c : value_cases()) {
    SCOPED_TRACE(c.label);
    auto batch = one_column(c.values);
    ASSERT_EQ(export_batches(ResultFileFormat::csv, {batch}, nullptr, "a.csv"), "");
    EXPECT_EQ(read(path("a.csv")), "v\n" + c.csv);
    ASSERT_EQ(export_batches(ResultFileFormat::json_lines, {batch}, nullptr, "a.jsonl"), "");
    EXPECT_EQ(read(path("a.jsonl")), c.jsonl);
  }
}

// One column "v" of a nested type and its JSON Lines file.
struct NestedCase {
  const char* label;
  std::shared_ptr<arrow::Array> values;
  std::string jsonl;
};

std::vector<NestedCase> nested_json_cases() {
  using namespace arrow;
  auto point = struct_({field("a", int64()), field("b", utf8())});
  return {
      {"struct as an object, null members left out",
       json_array(point, R"([{"a": 1, "b": "x"}, {"a": null, "b": "y"}, {"a": null, "b": null}, null])"),
       "{\"v\":{\"a\":1,\"b\":\"x\"}}\n{\"v\":{\"b\":\"y\"}}\n{\"v\":{}}\n{}\n"},
      {"struct in a struct with a NaN",
       json_array(struct_({field("s", struct_({field("f", float64())}))}), R"([{"s": {"f": 2.5}}, {"s": null}])"),
       "{\"v\":{\"s\":{\"f\":2.5}}}\n{\"v\":{}}\n"},
      {"list with null items", json_array(list(int64()), "[[1, null, 2], [], null]"),
       "{\"v\":[1,null,2]}\n{\"v\":[]}\n{}\n"},
      {"large list of strings", json_array(large_list(utf8()), R"([["a\"", "b"]])"), "{\"v\":[\"a\\\"\",\"b\"]}\n"},
      {"fixed-size list of timestamps", json_array(fixed_size_list(timestamp(TimeUnit::SECOND), 2), "[[0, 1]]"),
       "{\"v\":[\"1970-01-01T00:00:00\",\"1970-01-01T00:00:01\"]}\n"},
      {"list of structs", json_array(list(point), R"([[{"a": 1, "b": null}]])"), "{\"v\":[{\"a\":1}]}\n"},
  };
}

// JSON only: CSV refuses these.
TEST_F(WritersTest, NestedValuesInJson) {
  using namespace arrow;
  auto point = struct_({field("a", int64()), field("b", utf8())});
  for (const auto& c : nested_json_cases()) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(export_batches(ResultFileFormat::json_lines, {one_column(c.values)}), "");
    EXPECT_EQ(read(path()), c.jsonl);
  }
  // Slices keep their own offsets inside structs and lists.
  auto sliced = json_array(list(point), R"([[{"a": 1, "b": "p"}], [{"a": 2, "b": "q"}, null]])")->Slice(1);
  ASSERT_EQ(export_batches(ResultFileFormat::json_lines, {one_column(sliced)}), "");
  EXPECT_EQ(read(path()), "{\"v\":[{\"a\":2,\"b\":\"q\"},null]}\n");
}

TEST_F(WritersTest, FloatNaNInJsonIsNullButWritten) {
  auto batch = batch_of({{"f", doubles({std::nan("")})}, {"g", doubles({2})}});
  ASSERT_EQ(export_batches(ResultFileFormat::json_array, {batch}), "");
  EXPECT_EQ(read(path()), "[{\"f\":null,\"g\":2.0}]");
}

// The files of whole results: the bytes between batches and at the ends.
TEST_F(WritersTest, ResultShapes) {
  auto ab = [](const char* a, const char* b) {
    return batch_of({{"a", json_array(arrow::int64(), a)}, {"b", json_array(arrow::utf8(), b)}});
  };
  auto two_rows = ab("[1, null]", R"(["x", "y,z"])");
  auto empty = ab("[]", "[]");
  auto third = ab("[3]", R"(["w"])");
  auto schema = two_rows->schema();
  struct Case {
    const char* label;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::string csv, json, jsonl;
  } cases[] = {
      {"no batch", {}, "", "[]", ""},
      {"only empty batches", {empty, empty}, "a,b\n", "[]", ""},
      {"two rows",
       {two_rows},
       "a,b\n1,x\n,\"y,z\"\n",
       "[{\"a\":1,\"b\":\"x\"},{\"b\":\"y,z\"}]",
       "{\"a\":1,\"b\":\"x\"}\n{\"b\":\"y,z\"}\n"},
      {"rows after an empty batch, across batches",
       {empty, two_rows, empty, third},
       "a,b\n1,x\n,\"y,z\"\n3,w\n",
       "[{\"a\":1,\"b\":\"x\"},{\"b\":\"y,z\"},{\"a\":3,\"b\":\"w\"}]",
       "{\"a\":1,\"b\":\"x\"}\n{\"b\":\"y,z\"}\n{\"a\":3,\"b\":\"w\"}\n"},
      {"a batch cut to a row budget",
       {two_rows->Slice(1, 1)},
       "a,b\n,\"y,z\"\n",
       "[{\"b\":\"y,z\"}]",
       "{\"b\":\"y,z\"}\n"},
      {"two nulls", {ab("[null]", "[null]")}, "a,b\n,\n", "[{}]", "{}\n"},
  };
  for (const auto& c : cases) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (parallel ? ", parallel" : ", one thread"));
      WriterOptions options{parallel};
      ASSERT_EQ(export_batches(ResultFileFormat::csv, c.batches, schema, "f.csv", options), "");
      EXPECT_EQ(read(path("f.csv")), c.csv);
      ASSERT_EQ(export_batches(ResultFileFormat::json_array, c.batches, schema, "f.json", options), "");
      EXPECT_EQ(read(path("f.json")), c.json);
      ASSERT_EQ(export_batches(ResultFileFormat::json_lines, c.batches, schema, "f.jsonl", options), "");
      EXPECT_EQ(read(path("f.jsonl")), c.jsonl);
    }
  }
}

// `a` again and again until a batch of it spans three pieces of formatting
// work, the last one short.
std::shared_ptr<arrow::Array> spanning_pieces(const std::shared_ptr<arrow::Array>& a) {
  const int64_t rows = 2 * kPieceRows + 1000;
  arrow::ArrayVector copies(static_cast<std::size_t>((rows + a->length() - 1) / a->length()), a);
  auto whole = arrow::Concatenate(copies);
  EXPECT_TRUE(whole.ok()) << whole.status().ToString();
  return *whole;
}

std::string times(const std::string& s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += s;
  return out;
}

// The JSON array of the objects of a JSON Lines file.
std::string as_json_array(const std::string& jsonl) {
  std::string out = "[";
  for (char c : jsonl) out += c == '\n' ? ',' : c;
  if (out.size() > 1) out.back() = ']';
  else out += ']';
  return out;
}

// Rows are cut into pieces formatted on different workers and put back in
// order: every value of the type tables, in a batch of several pieces, comes
// out as the same bytes with workers as on the calling thread alone.
TEST_F(WritersTest, ParallelExportsWriteTheBytesOfOneThread) {
  struct Column {
    std::string label;
    std::shared_ptr<arrow::Array> values;
    std::string csv;  // empty: CSV refuses the type
    std::string jsonl;
  };
  std::vector<Column> columns;
  for (const auto& c : value_cases()) columns.push_back({c.label, c.values, c.csv, c.jsonl});
  for (const auto& c : nested_json_cases()) columns.push_back({c.label, c.values, "", c.jsonl});
  for (const auto& c : columns) {
    auto big = spanning_pieces(c.values);
    const int64_t copies = big->length() / c.values->length();
    auto batch = one_column(big);
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(c.label + (parallel ? ", parallel" : ", one thread"));
      WriterOptions options{parallel};
      if (!c.csv.empty()) {
        ASSERT_EQ(export_batches(ResultFileFormat::csv, {batch}, nullptr, "a.csv", options), "");
        EXPECT_TRUE(read(path("a.csv")) == "v\n" + times(c.csv, copies));
      }
      ASSERT_EQ(export_batches(ResultFileFormat::json_lines, {batch}, nullptr, "a.jsonl", options), "");
      EXPECT_TRUE(read(path("a.jsonl")) == times(c.jsonl, copies));
      ASSERT_EQ(export_batches(ResultFileFormat::json_array, {batch, batch}, nullptr, "a.json", options), "");
      EXPECT_TRUE(read(path("a.json")) == as_json_array(times(c.jsonl, 2 * copies)));
    }
  }
}

TEST_F(WritersTest, CsvHeaderAndSingleFieldRecords) {
  struct Case {
    const char* label;
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string csv;
  } cases[] = {
      {"names quoted like values",
       batch_of({{"a,b", json_array(arrow::int8(), "[1]")}, {"say \"x\"", json_array(arrow::int8(), "[2]")}}),
       "\"a,b\",\"say \"\"x\"\"\"\n1,2\n"},
      {"an empty name", one_column(json_array(arrow::utf8(), R"(["", null, " "])"), ""), "\"\"\n\"\"\n\"\"\n \n"},
      {"the header from the first batch even without rows", batch_of({{"only", json_array(arrow::int8(), "[]")}}),
       "only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(export_batches(ResultFileFormat::csv, {c.batch}), "");
    EXPECT_EQ(read(path()), c.csv);
  }
}

// Bigger than the 8192-byte buffer, so that it is written out many times.
TEST_F(WritersTest, LongResultsGoThroughTheBufferWhole) {
  arrow::StringBuilder b;
  std::string expected_csv = "s\n", expected_jsonl;
  for (int i = 0; i < 3000; ++i) {
    std::string v = "row " + std::to_string(i) + (i % 7 == 0 ? ", with a comma" : "");
    ASSERT_TRUE(b.Append(v).ok());
    expected_csv += i % 7 == 0 ? "\"" + v + "\"\n" : v + "\n";
    expected_jsonl += "{\"s\":\"" + v + "\"}\n";
  }
  auto batch = one_column(*b.Finish(), "s");
  ASSERT_EQ(export_batches(ResultFileFormat::csv, {batch, batch}), "");
  EXPECT_EQ(read(path()), expected_csv + expected_csv.substr(2));
  ASSERT_EQ(export_batches(ResultFileFormat::json_lines, {batch, batch}), "");
  EXPECT_EQ(read(path()), expected_jsonl + expected_jsonl);
}

TEST_F(WritersTest, CsvRefusesNestedColumnsBeforeAnyRow) {
  using namespace arrow;
  auto dict_of_lists = *DictionaryArray::FromArrays(dictionary(int32(), list(int64())), json_array(int32(), "[0]"),
                                                    json_array(list(int64()), "[[1]]"));
  auto union_values =
      *DenseUnionArray::Make(*json_array(int8(), "[0]"), *json_array(int32(), "[0]"), {json_array(int64(), "[1]")});
  std::shared_ptr<Array> nested[] = {
      json_array(list(int64()), "[[1]]"),
      json_array(large_list(int64()), "[[1]]"),
      json_array(fixed_size_list(int64(), 1), "[[1]]"),
      json_array(list_view(int64()), "[[1]]"),
      json_array(large_list_view(int64()), "[[1]]"),
      json_array(struct_({field("a", int64())}), R"([{"a": 1}])"),
      json_array(map(utf8(), int64()), R"([[["k", 1]]])"),
      union_values,
      dict_of_lists,
  };
  for (const auto& column : nested) {
    SCOPED_TRACE(column->type()->ToString());
    // The nested column comes last: the check runs over all columns before the first row.
    auto batch = batch_of({{"a", json_array(int64(), "[7]")}, {"n", column}});
    EXPECT_EQ(export_batches(ResultFileFormat::csv, {batch}),
              "Csv error: Nested type " + column->type()->ToString() + " is not supported in CSV");
    EXPECT_EQ(read(path()), "a,n\n");
  }
  EXPECT_EQ(export_batches(ResultFileFormat::csv, {one_column(json_array(list(int64()), "[[1]]"))}),
            "Csv error: Nested type list<item: int64> is not supported in CSV");
}

TEST_F(WritersTest, CsvValueErrorsCountRowsFromOnePerBatch) {
  auto zone = arrow::timestamp(arrow::TimeUnit::SECOND, "Nowhere/Atlantis");
  auto first = batch_of({{"a", json_array(arrow::int64(), "[1, 2]")}, {"t", json_array(zone, "[null, 0]")}});
  auto second = batch_of({{"a", json_array(arrow::int64(), "[3]")}, {"t", json_array(zone, "[0]")}});
  EXPECT_EQ(export_batches(ResultFileFormat::csv, {first}),
            "Csv error: Error processing row 2, col 2: Invalid timezone \"Nowhere/Atlantis\"");
  // The record of row 1 was complete and stays in the file.
  EXPECT_EQ(read(path()), "a,t\n1,\n");
  auto ok = batch_of({{"a", json_array(arrow::int64(), "[1]")}, {"t", json_array(zone, "[null]")}});
  EXPECT_EQ(export_batches(ResultFileFormat::csv, {ok, second}),
            "Csv error: Error processing row 1, col 2: Invalid timezone \"Nowhere/Atlantis\"");
  EXPECT_EQ(read(path()), "a,t\n1,\n");
}

// The records stop at the earliest row any column has no text for, and
// the error names that row's first such column.
TEST_F(WritersTest, CsvValueErrorNamesTheEarliestRowThenItsFirstColumn) {
  auto zone = arrow::timestamp(arrow::TimeUnit::SECOND, "Nowhere/Atlantis");
  struct Case {
    const char *t1, *t2, *error, *kept;
  } cases[] = {
      {"[null, null, 0]", "[null, 0, 0]", "row 2, col 3", "a,t1,t2\n1,,\n"},
      {"[null, 0, 0]", "[null, null, 0]", "row 2, col 2", "a,t1,t2\n1,,\n"},
      {"[null, 0, null]", "[null, 0, null]", "row 2, col 2", "a,t1,t2\n1,,\n"},
      {"[null, null, null]", "[0, null, null]", "row 1, col 3", "a,t1,t2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.t1) + " " + c.t2);
    auto batch = batch_of({{"a", json_array(arrow::int64(), "[1, 2, 3]")},
                           {"t1", json_array(zone, c.t1)},
                           {"t2", json_array(zone, c.t2)}});
    EXPECT_EQ(export_batches(ResultFileFormat::csv, {batch}),
              std::string("Csv error: Error processing ") + c.error + ": Invalid timezone \"Nowhere/Atlantis\"");
    EXPECT_EQ(read(path()), c.kept);
  }
}

TEST_F(WritersTest, CsvFailureMidBatchKeepsTheRowsBeforeIt) {
  arrow::StringBuilder text;
  arrow::TimestampBuilder stamps(arrow::timestamp(arrow::TimeUnit::SECOND, "Nowhere/Atlantis"),
                                 arrow::default_memory_pool());
  std::string expected = "s,t\n";
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(text.Append("value " + std::to_string(i)).ok());
    ASSERT_TRUE(stamps.AppendNull().ok());
    expected += "value " + std::to_string(i) + ",\n";
  }
  ASSERT_TRUE(text.Append("last").ok());
  ASSERT_TRUE(stamps.Append(0).ok());
  auto batch = batch_of({{"s", *text.Finish()}, {"t", *stamps.Finish()}});
  EXPECT_EQ(export_batches(ResultFileFormat::csv, {batch}),
            "Csv error: Error processing row 2001, col 2: Invalid timezone \"Nowhere/Atlantis\"");
  EXPECT_GT(expected.size(), 8192u);
  EXPECT_EQ(read(path()), expected);
}

// A batch whose last piece fails is still being formatted when the batches
// after it fail faster: its error is the one reported, and nothing of those
// later batches reaches the file, as on one thread.
TEST_F(WritersTest, TheEarliestFailingBatchIsReported) {
  using namespace arrow;
  auto zone = timestamp(TimeUnit::SECOND, "Nowhere/Atlantis");
  auto first = batch_of({{"a", json_array(int64(), "[1]")}, {"t", json_array(zone, "[null]")}});
  const int64_t rows = 2 * kPieceRows + 5;
  Int64Builder numbers;
  TimestampBuilder stamps(zone, default_memory_pool());
  std::string kept = "a,t\n1,\n";
  for (int64_t i = 0; i < rows; ++i) {
    ASSERT_TRUE(numbers.Append(i).ok());
    ASSERT_TRUE((i + 1 < rows ? stamps.AppendNull() : stamps.Append(0)).ok());
    if (i + 1 < rows) kept += std::to_string(i) + ",\n";
  }
  auto failing_last = batch_of({{"a", *numbers.Finish()}, {"t", *stamps.Finish()}});
  const std::string error =
      "Csv error: Error processing row " + std::to_string(rows) + ", col 2: Invalid timezone \"Nowhere/Atlantis\"";
  struct Case {
    const char* label;
    std::vector<std::shared_ptr<RecordBatch>> later;
    bool stream_fails;  // the export stops at a stream error after them
  } cases[] = {
      {"a value error in its first row",
       {batch_of({{"a", json_array(int64(), "[7, 8]")}, {"t", json_array(zone, "[null, 0]")}})},
       false},
      {"another schema", {batch_of({{"t", json_array(zone, "[null]")}, {"a", json_array(int64(), "[7]")}})}, false},
      {"a nested column",
       {batch_of({{"a", json_array(int64(), "[7]")}, {"t", json_array(list(int64()), "[[1]]")}})},
       false},
      {"good rows, then the stream fails", {first, first}, true},
  };
  for (const auto& c : cases) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (parallel ? ", parallel" : ", one thread"));
      auto writer = open_result_file(path(), ResultFileFormat::csv, first->schema(), WriterOptions{parallel});
      ASSERT_TRUE(writer.ok());
      std::vector<std::shared_ptr<RecordBatch>> batches{first, failing_last};
      batches.insert(batches.end(), c.later.begin(), c.later.end());
      Status<ExportError> status;
      for (const auto& b : batches) {
        status = (*writer)->write(*b);
        if (!status.ok()) break;
      }
      if (status.ok()) status = c.stream_fails ? (*writer)->drain() : (*writer)->close();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().text(), error);
      writer->reset();
      EXPECT_TRUE(read(path()) == kept) << read(path()).size() << " bytes, expected " << kept.size();
    }
  }
}

// JSON has no value without a text; a refused batch after batches still in
// flight leaves exactly those batches in the file.
TEST_F(WritersTest, JsonRefusalWaitsForTheBatchesBeforeIt) {
  using namespace arrow;
  Int64Builder numbers;
  std::string lines;
  for (int64_t i = 0; i < 2 * kPieceRows + 5; ++i) {
    ASSERT_TRUE(numbers.Append(i).ok());
    lines += "{\"a\":" + std::to_string(i) + "}\n";
  }
  auto big = batch_of({{"a", *numbers.Finish()}});
  auto other = batch_of({{"b", json_array(int64(), "[1]")}});
  for (auto format : {ResultFileFormat::json_array, ResultFileFormat::json_lines}) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(parallel ? "parallel" : "one thread");
      EXPECT_EQ(export_batches(format, {big, big, other}, nullptr, "out", WriterOptions{parallel}),
                "Json error: Batch schema does not match the first batch's: column 1 is b: int64, expected a: int64");
      std::string both = lines + lines;
      if (format == ResultFileFormat::json_array) both = as_json_array(both).substr(0, both.size());
      EXPECT_TRUE(read(path()) == both);
    }
  }
}

TEST_F(WritersTest, CsvRefusesBatchesOfAnotherWidth) {
  auto narrow = batch_of({{"a", json_array(arrow::int64(), "[1]")}});
  auto wide = batch_of({{"a", json_array(arrow::int64(), "[2]")}, {"b", json_array(arrow::int64(), "[3]")}});
  auto wide_empty = batch_of({{"a", json_array(arrow::int64(), "[]")}, {"b", json_array(arrow::int64(), "[]")}});
  EXPECT_EQ(export_batches(ResultFileFormat::csv, {narrow, wide_empty, wide}),
            "Csv error: Encountered unequal lengths between records on CSV file. Expected 1 records, found 2 "
            "records");
  EXPECT_EQ(read(path()), "a\n1\n");
}

// A later endpoint may send its columns otherwise: its rows must not land
// under the first batch's names.
TEST_F(WritersTest, BatchesOfAnotherSchemaAreRefusedAndTheFileKept) {
  using namespace arrow;
  auto first = batch_of({{"a", json_array(int64(), "[1]")}, {"b", json_array(utf8(), R"(["x"])")}});
  const std::string was_csv = "a,b\n1,x\n", was_json = "[{\"a\":1,\"b\":\"x\"}", was_jsonl = "{\"a\":1,\"b\":\"x\"}\n";
  struct Case {
    const char* label;
    std::shared_ptr<RecordBatch> later;
    std::string csv_error, json_error;
  } cases[] = {
      {"reordered", batch_of({{"b", json_array(utf8(), R"(["y"])")}, {"a", json_array(int64(), "[2]")}}),
       "Csv error: Batch schema does not match the first batch's: column 1 is b: string, expected a: int64",
       "Json error: Batch schema does not match the first batch's: column 1 is b: string, expected a: int64"},
      {"renamed", batch_of({{"a", json_array(int64(), "[2]")}, {"c", json_array(utf8(), R"(["y"])")}}),
       "Csv error: Batch schema does not match the first batch's: column 2 is c: string, expected b: string",
       "Json error: Batch schema does not match the first batch's: column 2 is c: string, expected b: string"},
      {"retyped", batch_of({{"a", json_array(int32(), "[2]")}, {"b", json_array(utf8(), R"(["y"])")}}),
       "Csv error: Batch schema does not match the first batch's: column 1 is a: int32, expected a: int64",
       "Json error: Batch schema does not match the first batch's: column 1 is a: int32, expected a: int64"},
      {"retyped inside a dictionary",
       batch_of({{"a", json_array(int64(), "[2]")},
                 {"b", *DictionaryArray::FromArrays(dictionary(int8(), large_utf8()), json_array(int8(), "[0]"),
                                                    json_array(large_utf8(), R"(["y"])"))}}),
       "Csv error: Batch schema does not match the first batch's: column 2 is b: dictionary<values=large_string, "
       "indices=int8, ordered=0>, expected b: string",
       "Json error: Batch schema does not match the first batch's: column 2 is b: dictionary<values=large_string, "
       "indices=int8, ordered=0>, expected b: string"},
      {"an extra column",
       batch_of({{"a", json_array(int64(), "[2]")},
                 {"b", json_array(utf8(), R"(["y"])")},
                 {"c", json_array(int64(), "[3]")}}),
       "Csv error: Encountered unequal lengths between records on CSV file. Expected 2 records, found 3 records",
       "Json error: Batch schema does not match the first batch's: 3 columns, expected 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The refused batch comes after one without rows, which is let through.
    auto empty = c.later->Slice(0, 0);
    EXPECT_EQ(export_batches(ResultFileFormat::csv, {first, empty, c.later}), c.csv_error);
    EXPECT_EQ(read(path()), was_csv);
    EXPECT_EQ(export_batches(ResultFileFormat::json_array, {first, empty, c.later}), c.json_error);
    EXPECT_EQ(read(path()), was_json);
    EXPECT_EQ(export_batches(ResultFileFormat::json_lines, {first, empty, c.later}), c.json_error);
    EXPECT_EQ(read(path()), was_jsonl);
  }
  // The first batch sets the schema even without rows.
  EXPECT_EQ(export_batches(ResultFileFormat::json_lines, {first->Slice(0, 0), cases[0].later}), cases[0].json_error);
  EXPECT_EQ(read(path()), "");
}

TEST_F(WritersTest, JsonRefusesTypesWithoutAFormBeforeAnyByte) {
  using namespace arrow;
  auto union_values =
      *DenseUnionArray::Make(*json_array(int8(), "[0]"), *json_array(int32(), "[0]"), {json_array(int64(), "[1]")});
  struct Case {
    std::shared_ptr<Array> column;
    std::string refused_type;
  } cases[] = {
      {union_values, union_values->type()->ToString()},
      {json_array(map(utf8(), int64()), R"([[["k", 1]]])"), "map<string, int64>"},
      {json_array(list(timestamp(TimeUnit::SECOND, "Nowhere/Atlantis")), "[[0]]"), "timestamp[s, tz=Nowhere/Atlantis]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused_type);
    auto batch = batch_of({{"a", json_array(int64(), "[1]")}, {"n", c.column}});
    auto empty = batch->Slice(0, 0);
    for (auto format : {ResultFileFormat::json_array, ResultFileFormat::json_lines}) {
      // A batch without rows is not judged.
      EXPECT_EQ(export_batches(format, {empty, batch}),
                "Json error: Unsupported data type for JSON encoding: " + c.refused_type);
      EXPECT_EQ(read(path()), "");
    }
  }
}

TEST_F(WritersTest, DroppedWriterKeepsWhatWasWritten) {
  auto batch = batch_of({{"a", json_array(arrow::int64(), "[1, 2]")}});
  struct Case {
    ResultFileFormat format;
    std::string kept;
  } cases[] = {
      {ResultFileFormat::csv, "a\n1\n2\n"},
      {ResultFileFormat::json_array, "[{\"a\":1},{\"a\":2}"},
      {ResultFileFormat::json_lines, "{\"a\":1}\n{\"a\":2}\n"},
      // The open row group is lost and no footer makes the rest look whole.
      {ResultFileFormat::parquet, "PAR1"},
  };
  for (const auto& c : cases) {
    auto writer = open_result_file(path(), c.format, batch->schema());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->write(*batch).ok());
    writer->reset();  // the stream failed: no close
    EXPECT_EQ(read(path()), c.kept);
  }
}

TEST_F(WritersTest, FilesThatCannotBeCreated) {
  std::filesystem::create_directory(dir_ / "sub");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {path("missing/out"), "Io error: No such file or directory (os error 2)"},
      {path("sub"), "Io error: Is a directory (os error 21)"},
      {"", "Io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    for (auto format : {ResultFileFormat::csv, ResultFileFormat::json_array, ResultFileFormat::json_lines,
                        ResultFileFormat::parquet}) {
      auto writer = open_result_file(c.path, format, arrow::schema({}));
      ASSERT_FALSE(writer.ok());
      EXPECT_EQ(writer.error().text(), c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// As root the permission bits do not stop a write, so a child that is not root tries.
TEST_F(WritersTest, ReadOnlyFileIsRefusedAndKept) {
  std::string file = path("ro.csv");
  std::ofstream(file) << "old";
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    auto writer = open_result_file(file, ResultFileFormat::csv, arrow::schema({}));
    std::string text = writer.ok() ? "opened" : writer.error().text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "Io error: Permission denied (os error 13)");
  EXPECT_EQ(read(file), "old");
}

TEST_F(WritersTest, ExistingFileIsTruncatedWithMode0666LessUmask) {
  std::string file = path("f");
  std::ofstream(file) << "a much longer previous content";
  ASSERT_EQ(export_batches(ResultFileFormat::json_array, {}, nullptr, "f"), "");
  EXPECT_EQ(read(file), "[]");
  mode_t old = ::umask(027);
  ASSERT_EQ(export_batches(ResultFileFormat::csv, {}, nullptr, "new"), "");
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// /dev/full refuses every write: the error kind tells where it happened.
TEST_F(WritersTest, WriteFailures) {
  arrow::StringBuilder b;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(b.Append("ten bytes!").ok());
  auto big = one_column(*b.Finish());
  auto small = one_column(json_array(arrow::int64(), "[1]"));
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    const char* label;
    ResultFileFormat format;
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string error;
  } cases[] = {
      {"CSV at the end of a batch", ResultFileFormat::csv, small, "Io error: " + full},
      {"CSV when the buffer fills", ResultFileFormat::csv, big, "Csv error: " + full},
      {"JSON", ResultFileFormat::json_array, small, "Io error: " + full},
      {"JSON Lines", ResultFileFormat::json_lines, big, "Io error: " + full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto writer = open_result_file("/dev/full", c.format, c.batch->schema());
    ASSERT_TRUE(writer.ok());
    auto s = (*writer)->write(*c.batch);
    // The rows are formatted on the workers: their write may fail after write returned.
    if (s.ok()) s = (*writer)->close();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
  }
  auto parquet = open_result_file("/dev/full", ResultFileFormat::parquet, small->schema());
  ASSERT_FALSE(parquet.ok());
  EXPECT_EQ(parquet.error().text().rfind("Parquet argument error: ", 0), 0u) << parquet.error().text();
  EXPECT_NE(parquet.error().text().find("No space left on device"), std::string::npos) << parquet.error().text();
}

TEST_F(WritersTest, ParquetRefusals) {
  using namespace arrow;
  auto union_values =
      *DenseUnionArray::Make(*json_array(int8(), "[0]"), *json_array(int32(), "[0]"), {json_array(int64(), "[1]")});
  auto refused = open_result_file(path(), ResultFileFormat::parquet, one_column(union_values)->schema());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("Parquet argument error: ", 0), 0u) << refused.error().text();

  auto writer = open_result_file(path(), ResultFileFormat::parquet, schema({field("a", int64())}));
  ASSERT_TRUE(writer.ok());
  auto other = (*writer)->write(*one_column(json_array(utf8(), R"(["x"])"), "a"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text().rfind("Parquet argument error: ", 0), 0u) << other.error().text();
}

TEST_F(WritersTest, ParquetWithoutBatchesIsAFileWithItsMagic) {
  ASSERT_EQ(export_batches(ResultFileFormat::parquet, {}, arrow::schema({field("a", arrow::int64())})), "");
  std::string bytes = read(path());
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
}

// A queue whose first piece fails while more pieces than workers are still
// formatting, slowly: once the failing call has returned, every piece a
// worker began is done, and none begins after.
TEST(FormatQueueFailure, ReturnsOnceTheWorkersAreDone) {
  for (int round = 0; round < 20; ++round) {
    auto formatting = std::make_shared<std::atomic<int>>(0);
    auto began_after = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    {
      FormatQueue queue(true, [](Piece& piece, bool) -> Status<ExportError> {
        if (piece.error) return err(*piece.error);
        return {};
      });
      Status<ExportError> status;
      const int pieces = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 4;
      for (int i = 0; i < pieces && status.ok(); ++i) {
        status = queue.push(
            [=](Piece& piece) {
              if (returned->load()) began_after->store(true);
              ++*formatting;
              if (i == 0) {
                piece.error = ExportError{ExportErrorKind::json, "the first piece fails"};
              } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              --*formatting;
            },
            true);
      }
      if (status.ok()) status = queue.drain();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().text(), "Json error: the first piece fails");
      EXPECT_EQ(formatting->load(), 0) << "a worker still formats after the failure was returned";
      returned->store(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(began_after->load()) << "a piece began after the failure was returned";
  }
}

// Through each text writer: a zoned timestamp with no RFC 3339 text fails
// the export while the batches behind it are still being formatted. Those
// batches' values lie in memory that is made unreadable as soon as the
// failing call returns, before the writer is dropped, as an embedder's exit
// would take the libraries' state away: a worker still formatting then
// faults, and the test process ends by SIGSEGV.
class FailedExportReads : public WritersTest, public ::testing::WithParamInterface<ResultFileFormat> {};

TEST_P(FailedExportReads, NothingOnceTheFailureIsReturned) {
  const auto zoned = arrow::timestamp(arrow::TimeUnit::MILLI, "Etc/GMT+12");
  constexpr int64_t kRows = 4 * kPieceRows;
  constexpr int kBehind = 12;
  const std::size_t bytes = static_cast<std::size_t>(kBehind * kRows) * sizeof(int64_t);
  void* region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto* values = static_cast<int64_t*>(region);
  for (int64_t i = 0; i < kBehind * kRows; ++i) values[i] = 1'700'000'000'000 + 1000 * i;
  auto batch_at = [&](const int64_t* first, int64_t rows) {
    auto data =
        arrow::ArrayData::Make(zoned, rows, {nullptr, arrow::Buffer::Wrap(first, static_cast<std::size_t>(rows))}, 0);
    return one_column(arrow::MakeArray(data), "t");
  };
  auto failing = one_column(json_array(arrow::int64(), "[1700000000000, 1700000001000, -62167219200000]"), "t");
  failing = one_column(*failing->column(0)->View(zoned), "t");

  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(::mprotect(region, bytes, PROT_READ | PROT_WRITE), 0);
    auto writer = open_result_file(path(), GetParam(), failing->schema());
    ASSERT_TRUE(writer.ok());
    Status<ExportError> status = (*writer)->write(*failing);
    for (int b = 0; b < kBehind && status.ok(); ++b) status = (*writer)->write(*batch_at(values + b * kRows, kRows));
    if (status.ok()) status = (*writer)->close();
    ASSERT_EQ(::mprotect(region, bytes, PROT_NONE), 0);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().text().find("outside the years 0000 to 9999"), std::string::npos) << status.error().text();
    // Long enough for a piece that is still being formatted to reach the
    // values it has not read yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::munmap(region, bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(TextFormats, FailedExportReads,
                         ::testing::Values(ResultFileFormat::csv, ResultFileFormat::json_array,
                                           ResultFileFormat::json_lines),
                         [](const auto& info) {
                           switch (info.param) {
                             case ResultFileFormat::csv: return std::string("csv");
                             case ResultFileFormat::json_array: return std::string("json");
                             default: return std::string("jsonl");
                           }
                         });

// Dictionaries that repeat their entries, exported 40 times in one process
// on each path of the writers: the memory a file could pick up is reused
// from one export to the next here, where a fresh process's is often zeroed.
TEST_F(WritersTest, OneResultExportedFortyTimesGivesEqualFiles) {
  auto repeated = [](int64_t rows, const std::shared_ptr<arrow::DataType>& value_type, const std::string& entry,
                     int64_t entries) {
    arrow::Int32Builder indices;
    for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(indices.Append(static_cast<int32_t>(i % 3)).ok());
    std::unique_ptr<arrow::ArrayBuilder> builder;
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), value_type, &builder).ok());
    auto& texts = static_cast<arrow::BaseBinaryBuilder<arrow::BinaryType>&>(*builder);
    for (int64_t i = 0; i < entries; ++i) EXPECT_TRUE(texts.Append(entry).ok());
    std::shared_ptr<arrow::Array> values = *builder->Finish();
    std::shared_ptr<arrow::Array> index_array = *indices.Finish();
    return arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), value_type), index_array, values)
        .ValueOrDie();
  };
  auto dup = repeated(5000, arrow::binary(), "dup", 20000);
  auto x = repeated(5000, arrow::utf8(), "x", 5000);
  auto flat = arrow::RecordBatch::Make(
      arrow::schema(arrow::FieldVector{field("dup", dup->type()), field("x", x->type())}), 5000, {dup, x});
  auto nested = arrow::StructArray::Make(arrow::ArrayVector{dup, x}, std::vector<std::string>{"dup", "x"}).ValueOrDie();
  auto with_struct = arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{field("s", nested->type())}), 5000,
                                              arrow::ArrayVector{nested});
  for (const auto& batch : {flat, with_struct}) {
    for (auto format : {ResultFileFormat::parquet, ResultFileFormat::csv, ResultFileFormat::json_lines}) {
      if (format == ResultFileFormat::csv && batch == with_struct) continue;
      for (bool parallel : {true, false}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (parallel ? ", parallel" : ", one thread"));
        std::string first;
        for (int run = 0; run < 40; ++run) {
          ASSERT_EQ(export_batches(format, {batch->Slice(0, 1700), batch->Slice(1700)}, nullptr, "same",
                                   WriterOptions{parallel}),
                    "");
          if (run == 0) first = read(path("same"));
          else ASSERT_TRUE(read(path("same")) == first) << "run " << run;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane::exports
