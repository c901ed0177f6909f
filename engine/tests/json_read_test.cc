/*
 * Tests parse_vetra_report_json against emit_vetra_report_json: a report that is written, read and
 * written again must give identical text. sample_report packs in awkward strings, extreme numbers,
 * and optional fields both set and empty. Further tests show that the reader recomputes the run
 * id, finding ids and severity counts instead of taking them from the text. They also show that it
 * sorts findings, keeps the last of duplicate keys, and ignores text after the closing brace. The
 * rest pin every error message with its byte offset and the accepted float spellings, and replay
 * the stored fuzz inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "record/json_emit.h"
#include "record/json_read.h"

namespace qev {
namespace {

VetraReport sample_report() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ValidationFinding> fs;
  // The message mixes every JSON escape, a control byte, two- and four-byte UTF-8, and DEL. The
  // evidence covers u64 max, NaN, both infinities, -0.0 and 1e300, and one assumption is an empty
  // string.
  fs.push_back(ValidationFinding::make(
      "E9001", Severity::kError, "q\" b\\ t\t n\n r\r \x01 \xc3\xa9 \xf0\x9f\x98\x80 /\x7f",
      std::string("col \"x\""), RowRange{3, 18446744073709551615ull},
      {FindingEvidence::Count("n_missing", 18446744073709551615ull),
       FindingEvidence::Ratio("rate", 0.25), FindingEvidence::Ratio("tiny", 0.00001),
       FindingEvidence::Metric("m", nan), FindingEvidence::Range("r", -inf, inf),
       FindingEvidence::Range("r2", -0.0, 1e300), FindingEvidence::Sample("s", "\"v\"\n")},
      12, {"a1", ""}, {"next"}));
  fs.push_back(ValidationFinding::make("E9010", Severity::kInfo, "plain", std::nullopt,
                                       std::nullopt, {}, 0, {}, {}));
  // The code holds a quote and a backslash, and the column is an empty string, which differs from
  // a null column.
  fs.push_back(ValidationFinding::make("E\"9\\", Severity::kNotice, "odd code", std::string(""),
                                       std::nullopt, {FindingEvidence::Metric("v", 5e-324)}, 1, {},
                                       {}));
  VetraInputSummary in{"lbl\x1f", 10, 2, {{"b", "Int"}, {"a\n", "Str"}}};
  return VetraReport::make(std::move(in), std::move(fs), {}, {"run assumption", "\\"});
}

Result<VetraReport> parse(std::string_view text) { return parse_vetra_report_json(text); }

TEST(JsonRead, WriteReadWriteIsIdentical) {
  const VetraReport empty = VetraReport::make({}, {}, {}, {});
  // A report built from nothing writes every optional field in its empty form.
  for (const VetraReport* r : {&empty}) {
    const std::string text = emit_vetra_report_json(*r);
    Result<VetraReport> back = parse(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(emit_vetra_report_json(back.value()), text);
  }
  const VetraReport r = sample_report();
  const std::string text = emit_vetra_report_json(r);
  Result<VetraReport> back = parse(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(emit_vetra_report_json(back.value()), text);
  // The reader recomputes run_id, so equality shows the recomputation agrees with the writer's.
  EXPECT_EQ(back.value().run_id(), r.run_id());
  // Findings come back in the reader's sorted order, not construction order, which puts this
  // finding second.
  EXPECT_EQ(back.value().findings()[1].code(), "E\"9\\");
  // Neither field is part of the JSON, so both come back empty.
  EXPECT_TRUE(back.value().column_beliefs().empty());
  EXPECT_FALSE(back.value().per_value_lineage().has_value());
}

TEST(JsonRead, DerivedValuesAreRecomputed) {
  const VetraReport r = sample_report();
  std::string text = emit_vetra_report_json(r);
  const std::string run = r.run_id().to_string();
  // The run id, a severity count and a finding id are corrupted, and parsing still succeeds. All
  // three are recomputed, so re-emitting gives the original text.
  text.replace(text.find(run), run.size(), "not an id");
  // "info":1 is 8 characters, and sample_report has exactly one info finding.
  text.replace(text.find("\"info\":1"), 8, "\"info\":77");
  const std::string fid = r.findings()[0].id().to_string();
  text.replace(text.find(fid), fid.size(), "0000000000000000");
  // Text after the report's closing brace is ignored.
  Result<VetraReport> back = parse(text + "trailing } garbage");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(emit_vetra_report_json(back.value()), emit_vetra_report_json(r));

  // Findings given out of order come back sorted.
  const std::string a =
      "{\"id\":\"\",\"code\":\"E9002\",\"severity\":\"info\",\"message\":\"\",\"column\":null,"
      "\"row_range\":null,\"sample_size\":0,\"evidence\":[],\"assumptions\":[],"
      "\"suggested_next_checks\":[]}";
  std::string b = a;
  b.replace(b.find("E9002"), 5, "E9001");
  // A zero-padded 0001 is read as version 1, empty ids are accepted, and the duplicate key k keeps
  // its last value.
  const std::string head =
      "{\"schema_version\":0001,\"run_id\":\"\",\"input\":{\"dataset_label\":\"\",\"n_rows\":0,"
      "\"n_cols\":0,\"column_types\":{\"k\":\"1\",\"k\":\"2\"}},\"severity_counts\":{\"info\":0,"
      "\"notice\":0,\"warning\":0,\"error\":0},\"findings\":[";
  Result<VetraReport> sorted = parse(head + a + "," + b + "],\"assumptions\":[]}");
  ASSERT_TRUE(sorted.ok()) << sorted.error();
  EXPECT_EQ(sorted.value().findings()[0].code(), "E9001");
  // Counts come from the findings, so two info findings give 2 despite the zeros in the text.
  EXPECT_EQ(sorted.value().severity_counts().info, 2u);
  EXPECT_EQ(sorted.value().input().column_types.at("k"), "2");
}

// Texts of one finding's message field, as read.
TEST(JsonRead, StringEscapes) {
  struct Case {
    const char* json;  // string token
    const char* value;
  } cases[] = {
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u00E9\u0041")",
       "\xc3\xa9"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\"\\\n\r\t")", "\"\\\n\r\t"},
      {"\"raw\x01\xc3\xa9\x7f/\"", "raw\x01\xc3\xa9\x7f/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The token stands in for the dataset label, so only that string's decoding is checked.
    const std::string doc =
        std::string("{\"schema_version\":1,\"run_id\":\"\",\"input\":{\"dataset_label\":") +
        c.json +
        ",\"n_rows\":0,\"n_cols\":0,\"column_types\":{}},\"severity_counts\":"
        "{\"info\":0,\"notice\":0,\"warning\":0,\"error\":0},\"findings\":[],\"assumptions\":[]}";
    Result<VetraReport> r = parse(doc);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().input().dataset_label, c.value);
  }
}

// Replaces the first occurrence of `from` in a valid document with `to`.
std::string mutate(const std::string& doc, std::string_view from, std::string_view to) {
  std::string out = doc;
  const size_t at = out.find(from);
  // A missing pattern records a failure but returns the document unchanged, so the case then fails
  // on its message.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(JsonRead, EveryErrorMessage) {
  // Each case changes one token of a valid document, so exactly one fault is present. Keys must
  // come in fixed order, which is why a wrong key is reported along with the expected one.
  const std::string doc = emit_vetra_report_json(sample_report());
  const std::string label = "\"dataset_label\":\"lbl\\u001f\"";
  auto with_label = [&](std::string_view token) {
    return mutate(doc, label, "\"dataset_label\":" + std::string(token));
  };
  // "dataset_label": is 16 characters long, so pos(k) is k bytes into the replacement token.
  const size_t label_at = doc.find(label) + 16;  // offset of the label's opening quote
  auto pos = [&](size_t k) { return std::to_string(label_at + k); };

  // A sample's value must be a string, so the count's numeric value becomes the error.
  const std::string as_sample = mutate(doc, "\"kind\":\"count\"", "\"kind\":\"sample\"");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "expected '{', got EOF"},
      {"{ ", "expected '\"', got ' ' at pos 2"},
      {"[", "expected '{', got '[' at pos 1"},
      {"\xc3\xa9", "expected '{', got '\xc3\xa9' at pos 2"},
      {"{\"schema_version\":1\xc3\xa9", "expected ',', got '\xc3\xa9' at pos 21"},
      {"{\"schema_version\"", "expected ':', got EOF"},
      {"{\"schema_version\":2,", "schema_version mismatch: got 2, expected 1"},
      {"{\"schema_version\":1,\"input\":", "expected key `run_id`, got `input`"},
      {"{\"schema_version\":-1", "expected unsigned integer, got leading `-` at pos 18"},
      {"{\"schema_version\":x", "expected unsigned integer at pos 18"},
      {"{\"schema_version\":", "expected unsigned integer at pos 18"},
      {"{\"schema_version\":18446744073709551616",
       "bad u64 `18446744073709551616`: number too large to fit in target type"},
      {"{\"schema_version\":1,\"run_id\":\"abc", "unexpected EOF in string"},
      {"{\"schema_version\":1,\"run_id\":\"abc\\", "unexpected EOF after \\"},
      {with_label(R"("\/")"), "bad escape \\/"},
      {with_label(R"("\b")"), "bad escape \\b"},
      {with_label("\"\\\xc3\xa9\""), "bad escape \\\xc3\xa9"},
      {"{\"schema_version\":1,\"run_id\":\"\\u00", "EOF mid \\u escape after 2 hex digits"},
      {"{\"schema_version\":1,\"run_id\":\"\\u", "EOF mid \\u escape after 0 hex digits"},
      {with_label(R"("\u00g0")"), "non-hex char 'g' in \\u escape at pos " + pos(6)},
      {with_label(R"("\ude00")"), "unexpected lone low surrogate U+DE00 at pos " + pos(7)},
      {with_label(R"("\ud83dx")"),
       "high surrogate U+D83D not followed by \\u low surrogate at pos " + pos(7)},
      {with_label(R"("\ud83d\u0041")"),
       "expected low surrogate (U+DC00..U+DFFF), got U+0041 at pos " + pos(13)},
      {with_label(R"("\uDBFF\uE000")"),
       "expected low surrogate (U+DC00..U+DFFF), got U+E000 at pos " + pos(13)},
      {mutate(doc, "\"value\":0.25", "\"value\":1x"),
       "expected '}', got 'x' at pos " + std::to_string(doc.find("\"value\":0.25") + 10)},
      {mutate(doc, "\"value\":0.25", "\"value\":1.2.3"),
       "bad float `1.2.3`: invalid float literal"},
      {mutate(doc, "\"value\":0.25", "\"value\":-"), "bad float `-`: invalid float literal"},
      {mutate(doc, "\"value\":0.25", "\"value\":e5"), "bad float `e5`: invalid float literal"},
      {mutate(doc, "\"value\":0.25", "\"value\":x"),
       "bad float ``: cannot parse float from empty string"},
      {mutate(doc, "\"value\":0.25", "\"value\":\"nan\""), "bad float string: nan"},
      {mutate(doc, "\"column\":null", "\"column\":nul"),
       "expected literal `null` at pos " + std::to_string(doc.find("\"column\":null") + 9)},
      {mutate(doc, "\"row_range\":null", "\"row_range\":nil"),
       "expected literal `null` at pos " + std::to_string(doc.find("\"row_range\":null") + 12)},
      {mutate(doc, "\"severity\":\"info\"", "\"severity\":\"Info\""), "unknown severity: Info"},
      {mutate(doc, "\"kind\":\"ratio\"", "\"kind\":\"share\""), "unknown evidence kind: share"},
      {as_sample, "expected '\"', got '1' at pos " +
                      std::to_string(as_sample.find("\"value\":18446744073709551615") + 9)},
      {doc.substr(0, doc.size() - 1), "expected '}', got EOF"},
  };
  // Each case must fail, and its message must match exactly, offset included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<VetraReport> r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonRead, FloatLiterals) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1", 1.0},
      {"-0.0", -0.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"+2", 2.0},
      {"1e16", 1e16},
      {"1.5e-7", 1.5e-7},
      {"2.5E+20", 2.5e20},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.1", 0.1},
      {"\"Infinity\"", HUGE_VAL},
      {"\"-Infinity\"", -HUGE_VAL},
  };
  // Each spelling replaces the 0.25 of the evidence labelled rate. A leading +, a bare leading or
  // trailing point and both exponent cases are accepted. Too large an exponent gives an infinity
  // and too small one a zero of the same sign. The strings "Infinity" and "-Infinity" are
  // accepted, while "nan" is rejected above.
  const std::string doc = emit_vetra_report_json(sample_report());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<VetraReport> r =
        parse(mutate(doc, "\"value\":0.25", std::string("\"value\":") + c.text));
    ASSERT_TRUE(r.ok()) << r.error();
    // If no evidence is labelled rate, NAN stays and the comparison fails.
    double got = NAN;
    for (const ValidationFinding& f : r.value().findings()) {
      for (const FindingEvidence& e : f.evidence()) {
        if (e.label == "rate") got = e.value;
      }
    }
    EXPECT_EQ(got, c.value);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is checked on its own.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value));
  }
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inputs the fuzzer once found troublesome, plus its seeds; each must be
// rejected or round-trip exactly. The folder is part of the repository: a
// missing or empty folder is a failure, not a pass.
TEST(JsonRead, FuzzRegressions) {
  const auto fuzz = std::filesystem::path(QEV_SOURCE_DIR) / "fuzz";
  const auto dir = fuzz / "regressions";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t n_inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    ++n_inputs;
    Result<VetraReport> r = parse(read_file(entry.path()));
    // A rejected input passes. An accepted one must emit text that reads back and emits the same
    // text again.
    if (!r.ok()) continue;
    const std::string once = emit_vetra_report_json(r.value());
    Result<VetraReport> again = parse(once);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(emit_vetra_report_json(again.value()), once);
  }
  EXPECT_GT(n_inputs, 0u);
  // Every seed is replayed too, and a seed is a valid report.
  size_t n_seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fuzz / "seeds")) {
    SCOPED_TRACE(entry.path().string());
    ++n_seeds;
    // Each seed needs a file of the same name in regressions, so the first loop replays it as
    // well.
    EXPECT_TRUE(std::filesystem::exists(dir / entry.path().filename()));
    const Result<VetraReport> r = parse(read_file(entry.path()));
    EXPECT_TRUE(r.ok()) << r.error();
  }
  EXPECT_GT(n_seeds, 0u);
}

}  // namespace
}  // namespace qev
