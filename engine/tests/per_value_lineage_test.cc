/*
 * Tests record_per_value_lineage, which maps each distinct value of a string column to the
 * normalising stages it passes, each stage's output and the other values that reach the same
 * output. lineage_of builds a frame of that column plus an Int column of ones, and render turns
 * one value's stages into short text so each expectation fits on a line. The last test runs
 * validate with and without the lineage option and expects the map only in the second report, with
 * the same run id and finding ids.
 */
#include "validation/per_value_lineage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validation/pipeline.h"

namespace qev {
namespace {

using Kind = ValueTransform::Kind;
using qev_data::NamedColumn;

// "kind>output{collision,...}" per stage, joined by " ".
std::string render(const PerValueLineage& l) {
  // Indexed by the transform kind's numeric value, so the names must stay in the enum's order and
  // a new kind needs a name here.
  static const char* kNames[] = {"sentinel", "lower", "wsp", "strip", "rare", "too_many"};
  std::string s;
  for (const auto& st : l.stages) {
    if (!s.empty()) s += " ";
    s += kNames[static_cast<int>(st.transform.kind)];
    if (!st.transform.text.empty()) s += "(" + st.transform.text + ")";
    // Printed only when either number is non-zero, giving forms such as rare(1,5) and
    // too_many(10001,10000).
    if (st.transform.count || st.transform.limit) {
      s +=
          "(" + std::to_string(st.transform.count) + "," + std::to_string(st.transform.limit) + ")";
    }
    if (st.output) s += ">" + *st.output;
    std::string c;
    for (const auto& v : st.collisions) c += (c.empty() ? "" : ",") + v;
    if (!c.empty()) s += "{" + c + "}";
  }
  return s;
}

PerValueLineageMap lineage_of(std::vector<std::string> values) {
  std::vector<NamedColumn> cols;
  cols.push_back({"c", qev_data::Str(values)});
  cols.push_back({"n", qev_data::Int{std::vector<int64_t>(values.size(), 1)}});
  return record_per_value_lineage(cols);
}

TEST(PerValueLineage, StagesPerDistinctValue) {
  auto m = lineage_of({"Apple", "apple", "apple"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(render(m.at({"c", "Apple"})), "lower>apple{apple} wsp(.,!?;:)>apple{apple}");
  EXPECT_EQ(render(m.at({"c", "apple"})), "lower>apple{Apple} wsp(.,!?;:)>apple{Apple}");

  std::vector<std::string> v(6, "Paris");
  v.insert(v.end(), {"NULL", "", "paris ", "cafe\xcc\x81", "caf\xc3\xa9", "ok", "...", "x"});
  m = lineage_of(v);
  EXPECT_EQ(render(m.at({"c", "NULL"})), "sentinel(NULL)");
  EXPECT_EQ(render(m.at({"c", ""})), "sentinel");
  EXPECT_EQ(render(m.at({"c", "Paris"})), "lower>paris wsp(.,!?;:)>paris{paris }");
  // The trailing space only meets Paris after the whitespace stage; seen once, against six rows of
  // Paris, it is also marked rare.
  EXPECT_EQ(render(m.at({"c", "paris "})), "wsp(.,!?;:)>paris{Paris} rare(1,5)");
  EXPECT_EQ(render(m.at({"c", "cafe\xcc\x81"})), "strip>cafe{caf\xc3\xa9} rare(1,5)");
  EXPECT_EQ(render(m.at({"c", "caf\xc3\xa9"})), "strip>cafe{cafe\xcc\x81} rare(1,5)");
  EXPECT_EQ(render(m.at({"c", "..."})), "rare(1,5)");  // folds to nothing: no stage
  EXPECT_EQ(render(m.at({"c", "x"})), "rare(1,5)");
  EXPECT_EQ(m.at({"c", "ok"}).column, "c");
  EXPECT_EQ(m.at({"c", "ok"}).value, "ok");
}

TEST(PerValueLineage, CanonicalValueHasEntryWithoutStages) {
  auto m = lineage_of({"ok"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.at({"c", "ok"}).stages.empty());
}

TEST(PerValueLineage, TooManyDistinctGivesMarker) {
  std::vector<std::string> v;
  // Values v0 to v10000 make 10001 distinct values, one over the limit, so the column collapses to
  // a single __skipped__ entry; popping one restores an entry per value.
  for (int i = 0; i <= 10000; ++i) v.push_back("v" + std::to_string(i));
  auto m = lineage_of(v);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(render(m.at({"c", "__skipped__"})), "too_many(10001,10000)");
  v.pop_back();
  EXPECT_EQ(lineage_of(v).size(), 10000u);
}

TEST(PerValueLineage, AttachedOnRequestWithoutChangingFindings) {
  std::vector<NamedColumn> cols;
  std::vector<std::string> v(12, "Premium");
  v.insert(v.end(), {"premium", "NULL", "USA", "USA."});
  cols.push_back({"c", qev_data::Str(v)});
  ValidateOptions plain;
  ValidateOptions with_lineage;
  with_lineage.config.record_per_value_lineage = true;
  const VetraReport a = validate(cols, plain);
  const VetraReport b = validate(cols, with_lineage);
  EXPECT_FALSE(a.per_value_lineage());
  ASSERT_TRUE(b.per_value_lineage());
  // Premium, premium, NULL, USA and USA. are five distinct values, hence five entries.
  EXPECT_EQ(b.per_value_lineage()->size(), 5u);
  EXPECT_EQ(a.run_id(), b.run_id());
  ASSERT_EQ(a.findings().size(), b.findings().size());
  for (size_t i = 0; i < a.findings().size(); ++i) {
    EXPECT_EQ(a.findings()[i].id(), b.findings()[i].id());
  }
}

}  // namespace
}  // namespace qev
