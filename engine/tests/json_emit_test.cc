/*
 * Checks the JSON text made by the record writers byte for byte. Cases cover write_string
 * escaping, write_string_array, a whole report from an empty validation run, and one finding
 * carrying each evidence kind. The expected strings fix key order, number formatting and the
 * treatment of NaN, so any change to the output format fails here.
 */
#include "record/json_emit.h"

#include <gtest/gtest.h>

#include <limits>

#include "validation/pipeline.h"

namespace qev {
namespace {

TEST(JsonWriter, StringEscapes) {
  std::string out;
  write_string(out, "q\"b\\t\tn\nr\r\x01\x1f/\x7f\xc3\xa9");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nr\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
  out.clear();
  // Each call appends to out, so two arrays end up side by side.
  write_string_array(out, {});
  write_string_array(out, {"a", ""});
  EXPECT_EQ(out, "[][\"a\",\"\"]");
}

TEST(JsonWriter, EmptyPipelineReport) {
  const VetraReport r = validate({}, ValidateOptions{});
  // The run id is read from the report itself instead of being written into the expected text.
  const std::string id = r.run_id().to_string();
  EXPECT_EQ(emit_vetra_report_json(r),
            "{\"schema_version\":1,\"run_id\":\"" + id +
                "\",\"input\":{\"dataset_label\":\"dataset\",\"n_rows\":0,\"n_cols\":0,"
                "\"column_types\":{}},\"severity_counts\":{\"info\":0,\"notice\":0,\"warning\":0,"
                "\"error\":0},\"findings\":[],\"assumptions\":[\"NaN treated as missing for Float "
                "columns; other types report a limitation\",\"missingness, drift, and belief use "
                "deterministic Kahan summation\",\"duplicate detection is byte-canonical\"]}");
}

TEST(JsonWriter, FindingObjectLayout) {
  using E = FindingEvidence;
  const auto f = ValidationFinding::make(
      "E9001", Severity::kNotice, "say \"hi\"", std::nullopt, RowRange{2, 18446744073709551615ULL},
      {E::Count("c", 18446744073709551615ULL), E::Ratio("r", 1e-5), E::Range("g", 1.0, -0.0),
       E::Metric("m", std::numeric_limits<double>::quiet_NaN()), E::Sample("s", "x\ty")},
      7, {"a1"}, {});
  // Column types are given as b then a, and the expected text lists a first.
  const VetraReport r = VetraReport::make({"l", 1, 1, {{"b", "Int"}, {"a", "Str"}}}, {f}, {}, {});
  const std::string json = emit_vetra_report_json(r);
  // Evidence keeps its given order. 2^64 - 1 prints in full, 1e-5 in exponent form, whole doubles
  // keep .0, -0.0 keeps its sign, and NaN becomes the string "NaN", since JSON has no NaN literal.
  // A nullopt column is written as null.
  const std::string want_finding =
      "{\"id\":\"" + f.id().to_string() +
      "\",\"code\":\"E9001\",\"severity\":\"notice\",\"message\":\"say \\\"hi\\\"\","
      "\"column\":null,\"row_range\":[2,18446744073709551615],\"sample_size\":7,\"evidence\":["
      "{\"kind\":\"count\",\"label\":\"c\",\"value\":18446744073709551615},"
      "{\"kind\":\"ratio\",\"label\":\"r\",\"value\":1e-5},"
      "{\"kind\":\"range\",\"label\":\"g\",\"min\":1.0,\"max\":-0.0},"
      "{\"kind\":\"metric\",\"label\":\"m\",\"value\":\"NaN\"},"
      "{\"kind\":\"sample\",\"label\":\"s\",\"value\":\"x\\ty\"}],"
      "\"assumptions\":[\"a1\"],\"suggested_next_checks\":[]}";
  EXPECT_NE(json.find("\"column_types\":{\"a\":\"Str\",\"b\":\"Int\"}"), std::string::npos);
  EXPECT_NE(json.find("\"severity_counts\":{\"info\":0,\"notice\":1,\"warning\":0,\"error\":0}"),
            std::string::npos);
  // The findings array is followed directly by the report-level assumptions, which are empty here.
  EXPECT_NE(json.find("\"findings\":[" + want_finding + "],\"assumptions\":[]}"), std::string::npos)
      << json;
  // The writer the report uses, on its own (appending to what the buffer holds).
  std::string alone = "[";
  write_finding(alone, f);
  EXPECT_EQ(alone, "[" + want_finding);
}

}  // namespace
}  // namespace qev
