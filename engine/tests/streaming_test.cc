/*
 * Tests the streaming validator, which takes DataFrame chunks through ingest_chunk and then
 * finalizes once into a snapshot; the tests check the snapshot's retained columns or the report
 * stream_report builds from it. The main property is that a streamed report matches validate run
 * once on the rows the stream kept: same row count, same finding codes and ids in the same order,
 * and the same run id. Other tests check that a refused chunk leaves retained data untouched, that
 * untyped columns take the stream's established type, and that both calls fail after finalize.
 */
#include "streaming/streaming.h"

#include <gtest/gtest.h>

#include <cmath>

#include "validation/pipeline.h"

namespace qev {
namespace {

using qev_data::Column;
using qev_data::DataFrame;
using qev_data::NamedColumn;

// std::get throws if from_columns did not produce a DataFrame, so a refused column set fails the
// test instead of yielding an empty frame.
DataFrame frame(std::vector<NamedColumn> cols) {
  return std::get<DataFrame>(DataFrame::from_columns(std::move(cols)));
}

// Rows [begin, end) of a mixed frame: an Int key that repeats, a Float, a
// Str and a Bool that alternates in an irregular pattern.
std::vector<NamedColumn> rows(int64_t begin, int64_t end) {
  // Every value depends only on i % 7, so rows(0, 95) equals rows(0, 40), rows(40, 41) and
  // rows(41, 95) joined end to end. For example, i = 10 has residue 3 and gives id 3, x 1.5, s
  // "three" and b 1.
  qev_data::Int id;
  qev_data::Float x;
  qev_data::Str s;
  qev_data::Bool b;
  for (int64_t i = begin; i < end; ++i) {
    id.values.push_back(i % 7);
    x.values.push_back(static_cast<double>(i % 7) * 0.5);
    s.push_back(i % 7 == 3 ? "three" : "other");
    b.values.push_back(static_cast<uint8_t>((i % 7) % 3 == 0));
  }
  return {{"id", id}, {"x", x}, {"s", s}, {"b", b}};
}

// Keeps report order, so findings that match but arrive in a different order still fail the
// comparison.
std::vector<std::string> finding_ids(const VetraReport& r) {
  std::vector<std::string> out;
  for (const ValidationFinding& f : r.findings())
    out.push_back(f.code() + ":" + f.id().to_string());
  return out;
}

// Leaves the validator finalized, so any later finalize or ingest_chunk call on it fails.
StreamSnapshot snapshot_of(StreamingValidator& v) { return std::move(v.finalize().value()); }

TEST(Streaming, StreamedReportEqualsValidatingRetainedRowsAtOnce) {
  struct Case {
    const char* name;
    uint64_t cap;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    int64_t retained_rows;
  };
  // The first StreamingConfig field is the cap. With 120 rows and a cap of 100 or 10, the stream
  // keeps the first 100 or 10 rows, so the at-once run validates that prefix.
  const std::vector<Case> cases = {
      {"fits the cap", 1000, {{0, 40}, {40, 41}, {41, 95}}, 95},
      {"two chunks of 60, cap 100", 100, {{0, 60}, {60, 120}}, 100},
      {"cap inside the first chunk", 10, {{0, 60}, {60, 120}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingValidator v("lbl", StreamingConfig{c.cap, 5});
    for (auto [b, e] : c.chunks) ASSERT_TRUE(v.ingest_chunk(frame(rows(b, e))).ok());
    ValidateOptions opts;
    opts.dataset_label = "";  // takes the validator's label
    Result<VetraReport> streamed = stream_report(snapshot_of(v), opts);
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    // The at-once run needs the same label spelled out to reach the streamed report's run id.
    opts.dataset_label = "lbl";
    const std::vector<NamedColumn> whole = rows(0, c.retained_rows);
    const VetraReport at_once = validate(whole, opts);
    EXPECT_EQ(streamed.value().input().n_rows, static_cast<uint64_t>(c.retained_rows));
    EXPECT_EQ(finding_ids(streamed.value()), finding_ids(at_once));
    EXPECT_EQ(streamed.value().run_id(), at_once.run_id());
  }
}

TEST(Streaming, BoolValuesKeepArrivalOrder) {
  StreamingValidator v;
  std::vector<uint8_t> all;
  for (int chunk = 0; chunk < 3; ++chunk) {
    std::vector<uint8_t> b(50);
    // Multipliers 2, 3 and 4 give three different 50-value patterns, so any reordering of chunks
    // shows up. The default configuration must keep all 150 values.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * (chunk + 2)) % 5 == 0);
    all.insert(all.end(), b.begin(), b.end());
    ASSERT_TRUE(v.ingest_chunk(frame({{"b", qev_data::Bool{b}}})).ok());
  }
  const StreamSnapshot s = snapshot_of(v);
  EXPECT_EQ(std::get<qev_data::Bool>(s.retained[0]).values, all);
}

TEST(Streaming, RejectedChunkChangesNothing) {
  struct Case {
    std::vector<NamedColumn> chunk;
    std::string error;
  };
  // Each case starts from a stream with columns a:Int then b:Str holding two rows. Names are
  // compared in order, so a swap, an extra column or no columns at all is a mismatch.
  const std::vector<Case> cases = {
      {{{"b", qev_data::Int{{1}}}, {"a", qev_data::Int{{1}}}},
       "ingest_chunk: column schema mismatch. expected [\"a\", \"b\"], got [\"b\", \"a\"]"},
      {{{"a", qev_data::Int{{1}}},
        {"b", qev_data::Str(std::vector<std::string>{"x"})},
        {"c\t", qev_data::Int{{1}}}},
       "ingest_chunk: column schema mismatch. expected [\"a\", \"b\"], got [\"a\", \"b\", "
       "\"c\\t\"]"},
      {{}, "ingest_chunk: column schema mismatch. expected [\"a\", \"b\"], got []"},
      // The failing column comes after a valid one: "a" must not grow.
      {{{"a", qev_data::Int{{7}}}, {"b", qev_data::Float{{1.0}}}},
       "ingest_chunk: column type changed mid-stream"},
      {{{"a", qev_data::Float{{7.0}}}, {"b", qev_data::Str(std::vector<std::string>{"y"})}},
       "ingest_chunk: column type changed mid-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    StreamingValidator v;
    ASSERT_TRUE(v.ingest_chunk(frame({{"a", qev_data::Int{{1, 2}}},
                                      {"b", qev_data::Str(std::vector<std::string>{"p", "q"})}}))
                    .ok());
    const Result<std::monostate> r = v.ingest_chunk(frame(c.chunk));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    const StreamSnapshot s = snapshot_of(v);
    // Both columns still hold two rows, so a failed chunk appends nothing, even to a column
    // checked before the failing one.
    EXPECT_EQ(std::get<qev_data::Int>(s.retained[0]).values, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(qev_data::column_len(s.retained[1]), 2u);
  }
  // A first chunk of a kind the stream cannot hold is refused whole too.
  StreamingValidator v;
  // A DateTime column is refused even in a first chunk. Because z:Float is accepted next, the
  // refused chunk fixed no schema.
  const Result<std::monostate> r =
      v.ingest_chunk(frame({{"a", qev_data::Int{{1}}}, {"d", qev_data::DateTime{{1}}}}));
  EXPECT_EQ(r.error(), "ingest_chunk: column type changed mid-stream");
  EXPECT_TRUE(v.ingest_chunk(frame({{"z", qev_data::Float{{1.0}}}})).ok());
}

TEST(Streaming, UntypedColumnTakesTheStreamType) {
  StreamingValidator v;
  ASSERT_TRUE(v.ingest_chunk(frame({{"i", qev_data::Int{{5}}},
                                    {"f", qev_data::Float{{0.5}}},
                                    {"s", qev_data::Str(std::vector<std::string>{"x"})},
                                    {"b", qev_data::Bool{{1}}}}))
                  .ok());
  const double nan = std::nan("");
  // The flags mark columns whose values carry no type. Each flagged all-NaN column is stored in
  // the stream's type: 0 for Int, NaN for Float, "" for Str and 0 for Bool.
  const bool untyped[] = {true, true, true, true};
  ASSERT_TRUE(v.ingest_chunk(frame({{"i", qev_data::Float{{nan, nan}}},
                                    {"f", qev_data::Float{{nan, nan}}},
                                    {"s", qev_data::Float{{nan, nan}}},
                                    {"b", qev_data::Float{{nan, nan}}}}),
                             untyped)
                  .ok());
  // Only b is flagged, which lets an empty Float column join a Bool stream. Each column adds zero
  // rows here, so every column ends with three values.
  const bool empty_only[] = {false, false, false, true};
  ASSERT_TRUE(v.ingest_chunk(frame({{"i", qev_data::Int{{}}},
                                    {"f", qev_data::Float{{}}},
                                    {"s", qev_data::Str()},
                                    {"b", qev_data::Float{{}}}}),
                             empty_only)
                  .ok());
  const StreamSnapshot s = snapshot_of(v);
  EXPECT_EQ(std::get<qev_data::Int>(s.retained[0]).values, (std::vector<int64_t>{5, 0, 0}));
  const auto& f = std::get<qev_data::Float>(s.retained[1]).values;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_TRUE(std::isnan(f[1]) && std::isnan(f[2]));
  const auto& str = std::get<qev_data::Str>(s.retained[2]);
  ASSERT_EQ(str.size(), 3u);
  EXPECT_EQ(str[1], "");
  EXPECT_EQ(std::get<qev_data::Bool>(s.retained[3]).values, (std::vector<uint8_t>{1, 0, 0}));
}

TEST(Streaming, LifecycleAndLabels) {
  StreamingValidator v("mine");
  EXPECT_TRUE(v.ingest_chunk(frame({})).ok());  // no columns: still no schema
  ASSERT_FALSE(v.finalized());
  ValidateOptions unlabelled;
  unlabelled.dataset_label = "";
  // A stream that never got a schema still yields a report with zero rows, no findings and the
  // constructor's label, because the options leave the label empty.
  Result<VetraReport> empty = stream_report(snapshot_of(v), unlabelled);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().input().dataset_label, "mine");
  EXPECT_EQ(empty.value().input().n_rows, 0u);
  EXPECT_TRUE(empty.value().findings().empty());
  EXPECT_TRUE(v.finalized());
  EXPECT_EQ(v.finalize().error(), "StreamingValidator already finalized");
  EXPECT_EQ(v.ingest_chunk(frame({{"a", qev_data::Int{{1}}}})).error(),
            "StreamingValidator already finalized");

  StreamingValidator w("mine");
  ValidateOptions stream;
  stream.dataset_label = "stream";
  // A non-empty label in the options overrides the constructor's label.
  Result<VetraReport> labelled = stream_report(snapshot_of(w), stream);
  EXPECT_EQ(labelled.value().input().dataset_label, "stream");
}

}  // namespace
}  // namespace qev
