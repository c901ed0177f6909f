/*
 * Tests the audit policy layer: glob_match and ColumnMatcher, parsing and checking requirement
 * operators, and apply_policy. apply_policy is expected to split findings into suppression
 * decisions and remaining findings, attribute findings to owners, count findings per requirement
 * and fingerprint the policy itself. finding builds a minimal finding from a code, an optional
 * column and a severity.
 */
#include "audit/policy.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

ValidationFinding finding(const char* code, std::optional<std::string> column,
                          Severity sev = Severity::kWarning) {
  // The message is m followed by the code; the remaining fields are left empty or zero.
  return ValidationFinding::make(code, sev, std::string("m ") + code, std::move(column),
                                 std::nullopt, {}, 0, {}, {});
}

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"user_*", "user_id", true},
      {"user_*", "user_", true},
      {"user_*", "xuser_id", false},
      {"*_id", "user_id", true},
      {"*_id", "user_ID", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"a**b", "ab", true},
      {"*b*", "abc", true},
      {"*b*", "ac", false},
      {"a*bb*c", "abbc", true},
      {"a*bc*bc*d", "abcbcd", true},
      {"a*bc*bc*d", "abcd", false},
      {"ab", "ab", true},
      {"ab", "abc", false},
      {"a*c", "ab", false},
  };
  // Stars match any run including none, matching is case-sensitive, a*a needs two a's since a star
  // cannot reuse a letter, doubled stars act as one, and a*bc*bc*d needs two separate bc.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
  // A pattern holding a star becomes a glob matcher, one without becomes an exact match.
  EXPECT_EQ(ColumnMatcher::from_pattern("user_*").kind, ColumnMatcher::Kind::kGlob);
  EXPECT_EQ(ColumnMatcher::from_pattern("user").kind, ColumnMatcher::Kind::kExact);
}

TEST(RequirementOperators, SpellingsSymbolsAndSatisfaction) {
  struct Case {
    const char* spelling;
    const char* symbol;
    // satisfied for (n, t) = (0,2) (2,2) (3,2)
    bool below, equal, above;
  } cases[] = {
      {"eq_zero", "==0", true, false, false}, {"==0", "==0", true, false, false},
      {"le", "<=", true, true, false},        {"<=", "<=", true, true, false},
      {"lte", "<=", true, true, false},       {"ge", ">=", false, true, true},
      {">=", ">=", false, true, true},        {"gte", ">=", false, true, true},
      {"lt", "<", true, false, false},        {"<", "<", true, false, false},
      {"gt", ">", false, false, true},        {">", ">", false, false, true},
      {"eq", "==", false, true, false},       {"==", "==", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    Result<RequirementOperator> op = parse_requirement_operator(c.spelling);
    ASSERT_TRUE(op.ok());
    EXPECT_EQ(requirement_operator_symbol(op.value()), c.symbol);
    // With threshold 2, eq_zero and lt agree on these three counts; eq_zero holds only for 0
    // whatever the threshold, as the E9999 requirement below shows.
    EXPECT_EQ(requirement_satisfied(op.value(), 0, 2), c.below);
    EXPECT_EQ(requirement_satisfied(op.value(), 2, 2), c.equal);
    EXPECT_EQ(requirement_satisfied(op.value(), 3, 2), c.above);
  }
  // Parsing is exact: wrong order, upper case, empty text and a trailing space all fail with the
  // same message naming the accepted spellings.
  for (const char* bad : {"=<", "LE", "", "eq "}) {
    SCOPED_TRACE(bad);
    Result<RequirementOperator> op = parse_requirement_operator(bad);
    ASSERT_FALSE(op.ok());
    EXPECT_EQ(op.error(), std::string("unknown requirement operator `") + bad +
                              "` (expected one of eq_zero/lt/le/gt/ge/eq)");
  }
}

TEST(ApplyPolicy, EmptyPolicyKeepsEverything) {
  const std::vector<ValidationFinding> fs{finding("E9001", "a"), finding("E9002", std::nullopt)};
  const PolicyResult r = apply_policy(fs, Policy{});
  EXPECT_TRUE(r.suppressed.empty());
  EXPECT_TRUE(r.attributions.empty());
  ASSERT_EQ(r.remaining.size(), 2u);
  EXPECT_EQ(r.remaining[1].id(), fs[1].id());
  EXPECT_FALSE(r.gate_fails());
  EXPECT_TRUE(r.all_requirements_satisfied());
  // With no rules the fingerprint composes the policy tag over no parts, whatever the findings.
  EXPECT_EQ(r.policy_fingerprint, fingerprint_compose(5, "policy", {}));
}

TEST(ApplyPolicy, SuppressionPicksFirstMatchingRuleAndNeedsColumnForExact) {
  const std::vector<ValidationFinding> fs{finding("E9001", "phone"),
                                          finding("E9001", std::nullopt, Severity::kError),
                                          finding("E9001", "user_id"), finding("E9002", "phone")};
  Policy p;
  p.suppressions = {
      {"E9001", ColumnMatcher::from_pattern("phone"), "ack"},
      {"E9001", ColumnMatcher::from_pattern("user_*"), "glob"},
      {"E9001", ColumnMatcher::any(), "any"},
  };
  const PolicyResult r = apply_policy(fs, p);
  ASSERT_EQ(r.suppressed.size(), 3u);
  struct Expect {
    uint64_t rule;
    const char* reason;
    std::optional<std::string> pattern;
  } expected[] = {{0, "ack", "phone"}, {2, "any", std::nullopt}, {1, "glob", "user_*"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SuppressionDecision& d = r.suppressed[i];
    EXPECT_EQ(d.rule_index, expected[i].rule);
    EXPECT_EQ(d.reason, expected[i].reason);
    EXPECT_EQ(d.column_pattern, expected[i].pattern);
    EXPECT_EQ(d.finding_id, fs[i].id());
    EXPECT_EQ(d.severity, fs[i].severity());
    // The decision key joins code, pattern (empty for the any matcher) and reason with \x1f, and
    // the decision id composes the finding id with that key's fingerprint.
    const std::string key =
        "E9001\x1f" + expected[i].pattern.value_or("") + "\x1f" + expected[i].reason;
    EXPECT_EQ(d.decision_id, fingerprint_compose(5, "policy_suppress",
                                                 {fs[i].id().value, fingerprint_bytes(5, key)}));
  }
  ASSERT_EQ(r.remaining.size(), 1u);
  EXPECT_EQ(r.remaining[0].code(), "E9002");

  // A column rule alone never suppresses a finding without a column.
  Policy only_column;
  only_column.suppressions = {{"E9001", ColumnMatcher::from_pattern("phone"), ""}};
  EXPECT_EQ(apply_policy({finding("E9001", std::nullopt)}, only_column).remaining.size(), 1u);
}

TEST(ApplyPolicy, OwnersFirstMatchWinsAndRequirementsCountRemaining) {
  const std::vector<ValidationFinding> fs{finding("E9001", "a"), finding("E9001", "b"),
                                          finding("E9001", std::nullopt), finding("E9003", "a")};
  Policy p;
  // The first matching owner wins: the E9003 finding on a goes to special, the rest to data, and
  // never is unreachable because data matches every finding before it.
  p.owners = {{"special", std::string("E9003"), ColumnMatcher::from_pattern("a")},
              {"data", std::nullopt, ColumnMatcher::any()},
              {"never", std::string("E9001"), ColumnMatcher::from_pattern("a")}};
  // E9001 is seen three times against at most two and fails; E9003 once, as required; E9999 not at
  // all, which satisfies eq_zero whatever its threshold of 7.
  p.requirements = {{"E9001", RequirementOperator::kLe, 2, std::string("ops")},
                    {"E9003", RequirementOperator::kEq, 1, std::nullopt},
                    {"E9999", RequirementOperator::kEqZero, 7, std::nullopt}};
  const PolicyResult r = apply_policy(fs, p);
  ASSERT_EQ(r.attributions.size(), 4u);
  const uint64_t rules[] = {1, 1, 1, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.attributions[i].rule_index, rules[i]);
    EXPECT_EQ(r.attributions[i].finding_id, fs[i].id());
  }
  ASSERT_EQ(r.requirements.size(), 3u);
  EXPECT_EQ(r.requirements[0].observed, 3u);
  EXPECT_FALSE(r.requirements[0].satisfied);
  EXPECT_EQ(r.requirements[0].owner, "ops");
  EXPECT_TRUE(r.requirements[1].satisfied);
  EXPECT_EQ(r.requirements[2].observed, 0u);
  EXPECT_TRUE(r.requirements[2].satisfied);
  // One unmet requirement is enough to fail the gate.
  EXPECT_TRUE(r.gate_fails());
  EXPECT_FALSE(r.all_requirements_satisfied());
}

TEST(ApplyPolicy, FingerprintDependsOnPolicyOnly) {
  Policy p;
  p.suppressions = {{"E9001", ColumnMatcher::from_pattern("phone"), "ack"}};
  p.owners = {{"data", std::string("E9072"), ColumnMatcher::any()}};
  p.requirements = {{"E9001", RequirementOperator::kLe, 12, std::nullopt}};
  // The fingerprint composes one key per rule in suppression, owner, requirement order; the owner
  // key's middle field and the requirement key's last field are empty here, where the owner rule
  // matches any column and the requirement names no owner.
  const FingerprintId expected = fingerprint_compose(5, "policy",
                                                     {fingerprint_bytes(5,
                                                                        "E9001\x1fphone\x1f"
                                                                        "ack"),
                                                      fingerprint_bytes(5,
                                                                        "data\x1f\x1f"
                                                                        "E9072"),
                                                      fingerprint_bytes(5,
                                                                        "E9001\x1f<=\x1f"
                                                                        "12\x1f")});
  EXPECT_EQ(apply_policy({}, p).policy_fingerprint, expected);
  // Adding a finding leaves the fingerprint unchanged.
  EXPECT_EQ(apply_policy({finding("E9001", "phone")}, p).policy_fingerprint, expected);
}

}  // namespace
}  // namespace qev
