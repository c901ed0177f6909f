// The engine's long runs poll an installed run control and stop when it
// throws; a stopped run leaves nothing half-built behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drift/drift.h"
#include "guardrails/causal.h"
#include "guardrails/temporal.h"
#include "record/json_emit.h"
#include "run/control.h"
#include "streaming/streaming.h"
#include "validation/pipeline.h"

namespace qev {
namespace {

using qev_data::DataFrame;
using qev_data::NamedColumn;

// Counts polls and units; from poll number `stop_at` on (1-based; 0: never)
// it throws Cancelled. `on_poll` runs first, for code a caller's poll runs.
struct Recorder : RunControl {
  uint64_t polls = 0;
  uint64_t units = 0;
  uint64_t stop_at = 0;
  std::function<void()> on_poll;
  void poll(uint64_t done) override {
    ++polls;
    units += done;
    if (on_poll) on_poll();
    if (stop_at != 0 && polls >= stop_at) throw Cancelled{};
  }
};

DataFrame frame(std::vector<NamedColumn> cols) {
  return std::get<DataFrame>(DataFrame::from_columns(std::move(cols)));
}

// Enough rows that every family reports well over one batch of units.
std::vector<NamedColumn> big_columns(int64_t begin, int64_t end) {
  qev_data::Int id;
  qev_data::Float x;
  qev_data::Str s;
  for (int64_t i = begin; i < end; ++i) {
    id.values.push_back(i % 1000);
    x.values.push_back(static_cast<double>(i % 977) * 0.5);
    s.push_back("v" + std::to_string(i % 613));
  }
  return {{"id", id}, {"x", x}, {"s", s}};
}

TEST(RunControl, CheckpointBatchesUnitsAndRestoresTheOuterControl) {
  Recorder outer, inner;
  {
    ScopedRunControl a(&outer);
    for (uint64_t i = 0; i < 3 * run_detail::kPollEvery; ++i) checkpoint_at(i);
    EXPECT_EQ(outer.polls, 2u);  // at kPollEvery and 2 * kPollEvery
    {
      ScopedRunControl b(&inner);
      checkpoint(run_detail::kPollEvery);
      EXPECT_EQ(ScopedRunControl::current(), &inner);
    }
    EXPECT_EQ(ScopedRunControl::current(), &outer);
    checkpoint(run_detail::kPollEvery - 1);
    EXPECT_EQ(outer.polls, 2u);
    checkpoint(1);
    EXPECT_EQ(outer.polls, 3u);
  }
  EXPECT_EQ(inner.polls, 1u);
  EXPECT_EQ(ScopedRunControl::current(), nullptr);
  checkpoint(1u << 30);  // no control: nothing to poll
}

TEST(RunControl, EveryLongRunPollsAndStopsWhenAsked) {
  const DataFrame data = frame(big_columns(0, 300000));
  const DataFrame other = frame(big_columns(7, 300007));
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"validate", [&] { (void)validate(data.columns(), ValidateOptions{}); }},
      {"compare", [&] { (void)compare(data, other, DriftConfig{}); }},
      {"causal",
       [&] {
         (void)causal_guardrail(data.columns(), CausalConfig{}, std::string("x"), std::nullopt,
                                false);
       }},
      {"temporal", [&] { (void)detect_temporal_issues(data.columns(), "id", 10, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder counting;
    {
      ScopedRunControl scope(&counting);
      c.run();
    }
    EXPECT_GE(counting.polls, 2u);
    Recorder stopping;
    stopping.stop_at = counting.polls / 2 + 1;
    {
      ScopedRunControl scope(&stopping);
      EXPECT_THROW(c.run(), Cancelled);
    }
    EXPECT_EQ(stopping.polls, stopping.stop_at);
  }
}

std::string retained_report(StreamingValidator v) {
  Result<StreamSnapshot> snapshot = v.finalize();
  if (!snapshot.ok()) return snapshot.error();
  Result<VetraReport> report = stream_report(snapshot.value(), ValidateOptions{});
  return report.ok() ? emit_vetra_report_json(report.value()) : report.error();
}

TEST(RunControl, CancelledIngestAndReportLeaveTheStreamAsItWas) {
  const DataFrame first = frame(big_columns(0, 100000));
  const DataFrame big = frame(big_columns(100000, 400000));
  StreamingValidator v("s", StreamingConfig{1000000, 10});
  ASSERT_TRUE(v.ingest_chunk(first).ok());
  const std::string before = retained_report(v);

  Recorder stopping;
  stopping.stop_at = 1;
  {
    ScopedRunControl scope(&stopping);
    EXPECT_THROW((void)v.ingest_chunk(big), Cancelled);
  }
  EXPECT_EQ(retained_report(v), before);

  // A cancelled report hands the snapshot back for the caller to restore.
  Result<StreamSnapshot> snapshot = v.finalize();
  ASSERT_TRUE(snapshot.ok());
  {
    Recorder again;
    again.stop_at = 1;
    ScopedRunControl scope(&again);
    EXPECT_THROW((void)stream_report(snapshot.value(), ValidateOptions{}), Cancelled);
  }
  v.restore(std::move(snapshot.value()));
  EXPECT_EQ(retained_report(v), before);
}

TEST(RunControl, IngestCalledFromAPollKeepsBothChunksWhole) {
  // A caller's poll runs code (signal handlers, progress callbacks) that
  // may ingest into the same validator; each chunk still lands whole, in
  // the order the ingests completed, within the cap.
  const DataFrame outer_chunk = frame(big_columns(0, 300));
  const DataFrame inner_chunk = frame(big_columns(5000, 5010));
  struct Case {
    const char* name;
    int64_t primed_rows;  // rows ingested before, 0 for none
    uint64_t cap;
  };
  const Case cases[] = {
      {"first chunk", 0, 1000}, {"later chunk", 5, 1000}, {"cap reached", 5, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingValidator v("s", StreamingConfig{c.cap, 10});
    StreamingValidator expected("s", StreamingConfig{c.cap, 10});
    if (c.primed_rows > 0) {
      ASSERT_TRUE(v.ingest_chunk(frame(big_columns(0, c.primed_rows))).ok());
      ASSERT_TRUE(expected.ingest_chunk(frame(big_columns(0, c.primed_rows))).ok());
    }
    Recorder reentering;
    bool done = false;
    reentering.on_poll = [&] {
      if (done) return;
      done = true;
      ASSERT_TRUE(v.ingest_chunk(inner_chunk).ok());
    };
    {
      ScopedRunControl scope(&reentering);
      checkpoint(run_detail::kPollEvery - 1);  // the ingest's first report polls
      ASSERT_TRUE(v.ingest_chunk(outer_chunk).ok());
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(expected.ingest_chunk(inner_chunk).ok());
    ASSERT_TRUE(expected.ingest_chunk(outer_chunk).ok());
    EXPECT_EQ(retained_report(std::move(v)), retained_report(std::move(expected)));
  }
}

}  // namespace
}  // namespace qev
