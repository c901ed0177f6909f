// Calls that mutate a builder or a stream either complete or leave it as it
// was when an allocation fails. Each case runs once per allocation the call
// makes, failing exactly that one, and compares the state with an untouched
// copy. This binary replaces the global operator new, so it is built apart
// from the other tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "audit/lineage.h"
#include "record/json_emit.h"
#include "streaming/streaming.h"

namespace {

// Index of the allocation on this thread that fails; -1: none.
thread_local long g_fail_at = -1;
thread_local long g_count = 0;

}  // namespace

// The replacements are malloc/free underneath, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Null when the allocation is the one that fails.
void* counted_malloc(std::size_t size) {
  if (g_fail_at >= 0 && g_count++ == g_fail_at) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* counted_new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form but the aligned ones (which nothing here uses), so that no
// allocation pairs the runtime's operator new with this file's delete.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_malloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_malloc(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qev {
namespace {

using qev_data::DataFrame;
using qev_data::NamedColumn;

// Runs `call` on a fresh copy of `base` once per allocation the call makes,
// that allocation failing. A call that throws must leave the copy rendering
// as `before`, and `retry` (the call again, checking what it returns) must
// then bring it to `after`; a call that copes with the failure (a nothrow
// allocation falling back) must end at `after` directly. Returns the number
// of allocations the call makes.
template <typename T, typename Call, typename Retry, typename Render>
int fail_each_allocation(const T& base, Call call, Retry retry, Render render,
                         const std::string& before, const std::string& after) {
  for (long n = 0;; ++n) {
    T copy = base;
    g_count = 0;
    g_fail_at = n;
    bool threw = false;
    try {
      call(copy);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_at = -1;
    if (!threw && g_count <= n) return static_cast<int>(n);  // allocation n never came
    SCOPED_TRACE(testing::Message() << "allocation " << n << (threw ? " threw" : " coped"));
    if (threw) {
      EXPECT_EQ(render(copy), before);
      retry(copy);
    }
    EXPECT_EQ(render(copy), after);
  }
}

std::string render(LineageBuilder b) {
  Result<LineageGraph> g = b.finish();
  if (!g.ok()) return "error: " + g.error();
  return emit_lineage_text(g.value());
}

LineageBuilder sample_builder(FingerprintId* a, FingerprintId* b) {
  LineageBuilder builder("run");
  *a = builder.add_impression("users.csv", "dataset", 3, {"id", "name"}).value();
  *b = builder.add_impression("orders.csv", "column", 9, {"id"}).value();
  return builder;
}

TEST(AllocationFailure, LineageBuilderCallsAreAllOrNothing) {
  FingerprintId a, b;
  const LineageBuilder base = sample_builder(&a, &b);
  const std::string before = render(base);
  // Each call writes what it gave back, as text, to `out` when given; the
  // runs that fail an allocation pass none, so only the call allocates.
  using Call = std::function<void(LineageBuilder&, std::string*)>;
  auto text = [](const Result<FingerprintId>& r) {
    return r.ok() ? r.value().to_string() : r.error();
  };
  const std::vector<std::pair<const char*, Call>> calls = {
      {"add_impression",
       [&](LineageBuilder& l, std::string* out) {
         Result<FingerprintId> r = l.add_impression("events", "row", 5, {"t", "k"});
         if (out) *out = text(r);
       }},
      {"add_idea",
       [&](LineageBuilder& l, std::string* out) {
         Result<FingerprintId> r =
             l.add_idea("joined", "join", {a, b}, {{"on", "id"}, {"how", "left"}}, 7);
         if (out) *out = text(r);
       }},
      {"audit_note",
       [&](LineageBuilder& l, std::string* out) {
         Result<std::monostate> r = l.audit_note("review", a, "checked");
         if (out) *out = r.ok() ? "ok" : r.error();
       }},
      {"finish",
       [](LineageBuilder& l, std::string* out) {
         Result<LineageGraph> g = l.finish();
         if (out) *out = g.ok() ? emit_lineage_text(g.value()) : g.error();
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    LineageBuilder done = base;
    std::string result;
    call(done, &result);
    const std::string after = render(done);
    const int allocations = fail_each_allocation(
        base, [&](LineageBuilder& l) { call(l, nullptr); },
        [&](LineageBuilder& l) {
          std::string again;
          call(l, &again);
          EXPECT_EQ(again, result);
        },
        [](const LineageBuilder& l) { return render(l); }, before, after);
    EXPECT_GT(allocations, 0);
  }
}

DataFrame frame(std::vector<NamedColumn> cols) {
  return std::get<DataFrame>(DataFrame::from_columns(std::move(cols)));
}

std::vector<NamedColumn> chunk(int64_t begin, int64_t end) {
  qev_data::Int id;
  qev_data::Float x;
  qev_data::Str s;
  qev_data::Bool flag;
  for (int64_t i = begin; i < end; ++i) {
    id.values.push_back(i);
    x.values.push_back(static_cast<double>(i) * 0.25);
    s.push_back(std::string(static_cast<size_t>(i % 5) + 1, static_cast<char>('a' + i % 26)));
    flag.values.push_back(static_cast<uint8_t>(i % 3 == 0));
  }
  return {{"id", id}, {"x", x}, {"s", s}, {"flag", flag}};
}

// The retained rows, as the report JSON of validating them.
std::string render(StreamingValidator v) {
  Result<StreamSnapshot> snapshot = v.finalize();
  if (!snapshot.ok()) return "error: " + snapshot.error();
  Result<VetraReport> report = stream_report(snapshot.value(), ValidateOptions{});
  if (!report.ok()) return "error: " + report.error();
  return emit_vetra_report_json(report.value());
}

TEST(AllocationFailure, StreamingIngestIsAllOrNothing) {
  const DataFrame first = frame(chunk(0, 40));
  const DataFrame second = frame(chunk(40, 70));
  const DataFrame untyped_chunk = frame({{"id", qev_data::Float{{std::nan(""), std::nan("")}}},
                                         {"x", qev_data::Float{{1.5, 2.5}}},
                                         {"s", qev_data::Float{{std::nan(""), std::nan("")}}},
                                         {"flag", qev_data::Bool{{1, 0}}}});
  const bool untyped[] = {true, false, true, false};
  struct Case {
    const char* name;
    bool primed;  // the stream already holds `first`
    std::function<void(StreamingValidator&)> call;
  };
  const std::vector<Case> cases = {
      {"first chunk", false, [&](StreamingValidator& v) { (void)v.ingest_chunk(first); }},
      {"later chunk", true, [&](StreamingValidator& v) { (void)v.ingest_chunk(second); }},
      {"untyped columns", true,
       [&](StreamingValidator& v) { (void)v.ingest_chunk(untyped_chunk, untyped); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingValidator base("s", StreamingConfig{60, 10});
    if (c.primed) {
      ASSERT_TRUE(base.ingest_chunk(first).ok());
    }
    const std::string before = render(base);
    StreamingValidator done = base;
    c.call(done);
    const std::string after = render(done);
    ASSERT_NE(before, after);
    const int allocations = fail_each_allocation(
        base, c.call, c.call, [](const StreamingValidator& v) { return render(v); }, before, after);
    EXPECT_GT(allocations, 0);
  }
}

TEST(AllocationFailure, StreamReportHandsTheSnapshotBack) {
  StreamingValidator v("s");
  ASSERT_TRUE(v.ingest_chunk(frame(chunk(0, 30))).ok());
  StreamSnapshot snapshot = std::move(v.finalize().value());
  // The snapshot, as the report of the columns it holds.
  auto report_of = [](const StreamSnapshot& s) {
    StreamSnapshot copy = s;
    Result<VetraReport> r = stream_report(copy, {});
    return r.ok() ? emit_vetra_report_json(r.value()) : r.error();
  };
  const std::string want = report_of(snapshot);
  const int allocations = fail_each_allocation(
      snapshot, [](StreamSnapshot& s) { (void)stream_report(s, {}); }, [](StreamSnapshot&) {},
      report_of, want, want);
  EXPECT_GT(allocations, 0);
  // A validator given its snapshot back carries on as if never finalized.
  v.restore(std::move(snapshot));
  ASSERT_FALSE(v.finalized());
  ASSERT_TRUE(v.ingest_chunk(frame(chunk(30, 35))).ok());
  StreamingValidator whole("s");
  ASSERT_TRUE(whole.ingest_chunk(frame(chunk(0, 35))).ok());
  EXPECT_EQ(render(std::move(v)), render(std::move(whole)));
}

}  // namespace
}  // namespace qev
