/*
 * Tests finding ids and report assembly. The id of a `ValidationFinding` hashes its code,
 * severity, column, evidence, message and row range, but not its sample size or assumptions. The
 * `canonical_bytes` layout of each evidence item feeds that hash. `VetraReport::make` sorts
 * findings by severity from info to error, then by code, then by column with a missing column
 * first, and finally by id. It counts findings per severity and derives a run id from the input
 * summary and the findings, independent of input order and assumptions.
 */
#include "record/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qev {
namespace {

using E = FindingEvidence;

// The helper leaves the row range unset and passes an empty final argument, so tests vary only the
// listed fields.
ValidationFinding finding(std::string code, Severity sev, std::optional<std::string> column,
                          std::vector<E> evidence = {}, std::string message = "m",
                          uint64_t sample_size = 1, std::vector<std::string> assumptions = {}) {
  return ValidationFinding::make(std::move(code), sev, std::move(message), std::move(column),
                                 std::nullopt, std::move(evidence), sample_size,
                                 std::move(assumptions), {});
}

TEST(FindingId, HashesContentOnly) {
  const auto a = finding("E9001", Severity::kWarning, "x", {E::Count("n", 1)}, "m", 5, {"a"});
  const auto b = finding("E9001", Severity::kWarning, "x", {E::Count("n", 1)}, "m", 9, {"b", "c"});
  // The sample size (5 vs 9) and the assumptions differ, yet the ids match.
  EXPECT_EQ(a.id(), b.id());
}

TEST(FindingId, DistinguishesEveryHashedField) {
  const auto base =
      finding("E9001", Severity::kWarning, "x", {E::Count("n", 1), E::Ratio("r", 0.5)});
  // Each variant changes exactly one hashed input relative to `base`: code, severity, empty versus
  // missing column, evidence order, ratio sign, evidence kind, message, or row range.
  const ValidationFinding variants[] = {
      finding("E9002", Severity::kWarning, "x", {E::Count("n", 1), E::Ratio("r", 0.5)}),
      finding("E9001", Severity::kError, "x", {E::Count("n", 1), E::Ratio("r", 0.5)}),
      finding("E9001", Severity::kWarning, "", {E::Count("n", 1), E::Ratio("r", 0.5)}),
      finding("E9001", Severity::kWarning, std::nullopt, {E::Count("n", 1), E::Ratio("r", 0.5)}),
      finding("E9001", Severity::kWarning, "x", {E::Ratio("r", 0.5), E::Count("n", 1)}),
      finding("E9001", Severity::kWarning, "x", {E::Count("n", 1), E::Ratio("r", -0.5)}),
      finding("E9001", Severity::kWarning, "x", {E::Metric("n", 1.0), E::Ratio("r", 0.5)}),
      finding("E9001", Severity::kWarning, "x", {E::Count("n", 1), E::Ratio("r", 0.5)}, "m2"),
      ValidationFinding::make("E9001", Severity::kWarning, "m", "x", RowRange{0, 1},
                              {E::Count("n", 1), E::Ratio("r", 0.5)}, 1, {}, {}),
  };
  for (size_t i = 0; i < std::size(variants); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(base.id(), variants[i].id());
  }
  // +0.0 and −0.0 compare equal as doubles but must give different ids.
  EXPECT_NE(finding("E", Severity::kInfo, "x", {E::Ratio("r", 0.0)}).id(),
            finding("E", Severity::kInfo, "x", {E::Ratio("r", -0.0)}).id());
}

TEST(FindingId, EvidenceCanonicalBytes) {
  EXPECT_EQ(E::Sample("s", "").canonical_bytes(), std::string("Ss") + '\0');
  // The string length is given explicitly because the literal contains embedded zero bytes that
  // would otherwise end it.
  EXPECT_EQ(E::Count("n", 1).canonical_bytes(), std::string("Cn\0\1\0\0\0\0\0\0\0", 11));
  // A one-letter name with two doubles comes to 1 + 1 + 1 + 16 = 19 bytes.
  EXPECT_EQ(E::Range("g", 1.0, 2.0).canonical_bytes().size(), 1 + 1 + 1 + 16u);
}

TEST(Report, SortsCountsAndDerivesRunId) {
  std::vector<ValidationFinding> fs = {
      finding("E9001", Severity::kError, "b"), finding("E9050", Severity::kWarning, "a"),
      finding("E9002", Severity::kInfo, "a"),  finding("E9001", Severity::kError, std::nullopt),
      finding("E9001", Severity::kError, "a"),
  };
  VetraInputSummary in{"ds", 3, 1, {{"a", "Int"}}};
  const VetraReport r = VetraReport::make(in, fs, {}, {});
  std::vector<std::string> order;
  for (const auto& f : r.findings()) order.push_back(f.code() + ":" + f.column().value_or("-"));
  // Info sorts before warning before error; among the three E9001 errors, the missing column
  // (shown as "-") sorts before "a" and "b".
  EXPECT_EQ(order,
            (std::vector<std::string>{"E9002:a", "E9050:a", "E9001:-", "E9001:a", "E9001:b"}));
  EXPECT_EQ(r.severity_counts().info, 1u);
  EXPECT_EQ(r.severity_counts().notice, 0u);
  EXPECT_EQ(r.severity_counts().warning, 1u);
  EXPECT_EQ(r.severity_counts().error, 3u);

  std::reverse(fs.begin(), fs.end());
  const VetraReport again = VetraReport::make(in, fs, {}, {"other assumption"});
  // Reversing the findings and adding an assumption leave the run id unchanged.
  EXPECT_EQ(r.run_id(), again.run_id());

  in.column_types["a"] = "Float";
  // Changing only the type of column "a" changes the run id.
  EXPECT_NE(r.run_id(), VetraReport::make(in, fs, {}, {}).run_id());
}

TEST(Report, EmptyRunIdCoversLabelShapeAndTypes) {
  const VetraInputSummary in{"dataset", 0, 0, {}};
  const VetraReport r = VetraReport::make(in, {}, {}, {});
  // For an empty report, the run id composes only the label fingerprint and the summary's two zero
  // counts.
  const uint64_t parts[] = {fingerprint_bytes(0, "dataset"), fingerprint_u64(0, 0),
                            fingerprint_u64(0, 0)};
  EXPECT_EQ(r.run_id(), fingerprint_compose(0, "vetra-run", parts));
  EXPECT_EQ(r.findings().size(), 0u);
}

// Findings with equal severity, code and column follow their ids, not their
// messages or the order given: "three" sorts first here.
TEST(Report, EqualKeysOrderById) {
  const auto one = finding("E9001", Severity::kNotice, "c", {}, "one");
  const auto two = finding("E9001", Severity::kNotice, "c", {}, "two");
  const auto three = finding("E9001", Severity::kNotice, "c", {}, "three");
  // Pinning the exact ids makes any change to the hashing fail here first.
  EXPECT_EQ(one.id().to_string(), "6208e76cd0a470e6");
  EXPECT_EQ(two.id().to_string(), "b261d4c4ce1ac85e");
  EXPECT_EQ(three.id().to_string(), "23da60abc4d2ce69");
  for (const auto& given : {std::vector<ValidationFinding>{one, two, three, one},
                            std::vector<ValidationFinding>{two, one, one, three}}) {
    const VetraReport r = VetraReport::make({"d", 0, 0, {}}, given, {}, {});
    std::vector<std::string> messages;
    for (const auto& f : r.findings()) messages.push_back(f.message());
    // Duplicates are kept, and the order follows the ids' hex strings, "23da…" < "6208…" <
    // "b261…", whatever the input order.
    EXPECT_EQ(messages, (std::vector<std::string>{"three", "one", "one", "two"}));
  }
}

}  // namespace
}  // namespace qev
