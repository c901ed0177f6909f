/*
 * Tests the PII recognisers and detect_all_pii. The shape test pins which strings count as email-,
 * phone- or SSN-like, and the entropy test pins shannon_entropy_bits and the API-key rule built on
 * it. The detector tests check the share gate, the finding's code, message and evidence layout,
 * the order of kinds and of quoted samples, that a prebuilt string index yields the same findings
 * as a plain scan, and that only Str columns are scanned.
 */
#include "validation/pii.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qev {
namespace {

using qev_data::NamedColumn;

TEST(PiiRecognisers, Shapes) {
  struct ShapeCase {
    std::string value;
    bool email, phone, ssn;
  };
  // A leading space fails email and SSN, while phones may carry surrounding spaces, even a
  // no-break space; a final domain label of one letter or holding a digit fails email, and after a
  // plus sign eight digits pass where seven do not.
  const ShapeCase cases[] = {
      {"x@aa.bb", true, false, false},
      {"x@aa.b", false, false, false},
      {"x@aabb", false, false, false},
      {"x@aa..bb", false, false, false},
      {"x@aa.b2", false, false, false},
      {"x.y+z_w-v@a-1.bb.cc", true, false, false},
      {"x y@aa.bb", false, false, false},
      {"@aa.bb", false, false, false},
      {"x@y@aa.bb", false, false, false},
      {"x@", false, false, false},
      {" x@aa.bb", false, false, false},
      {"555-123-4567", false, true, false},
      {"(555) 123-4567", false, true, false},
      {"555.123.4567", false, true, false},
      {"5551234567", false, true, false},
      {"+1 (555) 123-4567", false, true, false},
      {"+1 (555) 123 - 45 67", false, false, false},
      {"+12345678", false, true, false},
      {"+1234567", false, false, false},
      {"1+555123456", false, false, false},
      {"12345-6789", false, false, false},
      {"  555-123-4567 \xc2\xa0", false, true, false},
      {"(((555))) 1234567", false, false, false},  // 6 separators
      {"", false, false, false},
      {"   ", false, false, false},
      {"123-45-6789", false, false, true},
      {"123456789", false, false, false},
      {" 123-45-6789", false, false, false},
      {"123-45-678a", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_email_like(c.value), c.email);
    EXPECT_EQ(is_phone_like(c.value), c.phone);
    EXPECT_EQ(is_ssn_like(c.value), c.ssn);
  }
}

TEST(PiiRecognisers, ApiKeyEntropy) {
  const std::string letters24 = "abcdefghijklmnopqrstuvwx";
  const std::string twelve_twice = "abcdefghijklabcdefghijkl";
  EXPECT_EQ(shannon_entropy_bits(std::string(24, 'a')), 0.0);
  // Entropy is minus the sum of p times log2 p over characters: 24 distinct letters give log2 24,
  // about 4.58 bits, twelve letters each seen twice give log2 12, about 3.58, and one repeated
  // letter gives 0.
  EXPECT_NEAR(shannon_entropy_bits(letters24), std::log2(24.0), 1e-12);
  EXPECT_NEAR(shannon_entropy_bits(twelve_twice), std::log2(12.0), 1e-12);
  EXPECT_EQ(shannon_entropy_bits(""), 0.0);
  // Code-point order: the same multiset in any order gives the same bits.
  EXPECT_EQ(shannon_entropy_bits("aab\xc3\xa9\xc3\xa9z"), shannon_entropy_bits("\xc3\xa9z\xc3\xa9"
                                                                               "aba"));
  // The key rule from the assumption text below: at least 24 characters from letters, digits,
  // underscore and hyphen, with at least 3.5 bits per character; so 24 'a's fail on entropy, 23
  // letters on length and a trailing dot on the character set, while the sk_live- prefix passes.
  EXPECT_FALSE(is_api_key_like(std::string(24, 'a')));
  EXPECT_TRUE(is_api_key_like(letters24));
  EXPECT_TRUE(is_api_key_like(twelve_twice));
  EXPECT_FALSE(is_api_key_like(letters24.substr(0, 23)));
  EXPECT_TRUE(is_api_key_like("sk_live-" + letters24.substr(0, 16)));
  EXPECT_FALSE(is_api_key_like(letters24 + "."));
  // 8 distinct characters, 3 bits: below 3.5 however long.
  EXPECT_FALSE(
      is_api_key_like("abcdefgh"
                      "abcdefgh"
                      "abcdefgh"
                      "abcdefgh"));
}

// Puts values in column c and, when given, other in column d, then runs the detector over the
// whole frame.
std::vector<ValidationFinding> run(std::vector<std::string> values,
                                   std::vector<std::string> other = {}) {
  std::vector<NamedColumn> cols;
  cols.push_back({"c", qev_data::Str(values)});
  if (!other.empty()) cols.push_back({"d", qev_data::Str(other)});
  return detect_all_pii(cols);
}

TEST(DetectAllPii, ShareGateAndFindingShape) {
  // Nine plain rows and one address make 10 rows with a 10 % share, enough for a finding.
  std::vector<std::string> ten(9, "plain");
  ten.push_back("x@aa.bb");
  auto f = run(ten);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].code(), "E9090");
  EXPECT_EQ(f[0].severity(), Severity::kWarning);
  EXPECT_EQ(f[0].message(), "column `c` has 1 email-like value(s) (10.0% of rows)");
  EXPECT_EQ(f[0].column(), "c");
  EXPECT_EQ(f[0].sample_size(), 10u);
  // Evidence holds, in order, the hit count, the share, the quoted samples and the kind name.
  ASSERT_EQ(f[0].evidence().size(), 4u);
  EXPECT_EQ(f[0].evidence()[0].label, "n_pii_hits");
  EXPECT_EQ(f[0].evidence()[0].count, 1u);
  EXPECT_EQ(f[0].evidence()[1].label, "pii_share");
  EXPECT_DOUBLE_EQ(f[0].evidence()[1].value, 0.1);
  EXPECT_EQ(f[0].evidence()[2].text, "\"x@aa.bb\":1");
  EXPECT_EQ(f[0].evidence()[3].text, "email");
  EXPECT_EQ(f[0].assumptions()[0], "email pattern: `user@example.com` with conservative char set");

  ten.push_back("plain");  // 11 rows, 1 address: below the share
  EXPECT_TRUE(run(ten).empty());
  ten.resize(9);
  EXPECT_TRUE(run(ten).empty());  // below kPiiMinRows
}

// Messages give the count and share; samples quote each matching value in full.
TEST(DetectAllPii, MessagesAndQuotedSamples) {
  struct Case {
    std::vector<std::string> values;
    std::string code, message, sample;
  };
  auto with = [](std::vector<std::string> head, size_t n_plain) {
    head.insert(head.end(), n_plain, "n");
    return head;
  };
  // The first two cases share 20 rows: three SSNs (15 %) and two phones (10 %) each give their own
  // finding from one column; the third quotes two phone spellings once each, joined by a
  // semicolon.
  const Case cases[] = {
      {with({"123-45-6789", "123-45-6789", "123-45-6789", "555-123-4567", "555-123-4567"}, 15),
       "E9092", "column `c` has 3 ssn-like value(s) (15.0% of rows)", "\"123-45-6789\":3"},
      {with({"123-45-6789", "123-45-6789", "123-45-6789", "555-123-4567", "555-123-4567"}, 15),
       "E9091", "column `c` has 2 phone-like value(s) (10.0% of rows)", "\"555-123-4567\":2"},
      {with({"(555) 123-4567", "+1 (555) 123-4567"}, 8), "E9091",
       "column `c` has 2 phone-like value(s) (20.0% of rows)",
       "\"(555) 123-4567\":1; \"+1 (555) 123-4567\":1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ValidationFinding* hit = nullptr;
    const auto found = run(c.values);
    for (const auto& f : found) {
      if (f.code() == c.code) hit = &f;
    }
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->message(), c.message);
    EXPECT_EQ(hit->evidence()[2].text, c.sample);
  }
}

TEST(DetectAllPii, KindsInOrderSamplesInByteOrder) {
  std::vector<std::string> v;
  // 1600 rows in all, so 1000 addresses are a 62.5 % share; i % 7 gives u0 to u5 143 rows each and
  // u6 142.
  for (int i = 0; i < 1000; ++i) v.push_back("u" + std::to_string(i % 7) + "@mail.org");
  for (int i = 0; i < 200; ++i) v.push_back("123-45-678" + std::to_string(i % 4));
  for (int i = 0; i < 200; ++i) v.push_back("+1 555 0100 " + std::to_string(100 + i % 2));
  for (int i = 0; i < 200; ++i) v.push_back("AKIAabcdefghijklmnopqrstuvwxyz012345");
  auto f = run(v, std::vector<std::string>(v.size(), "Paris"));
  std::vector<std::string> codes;
  for (const auto& x : f) codes.push_back(x.code());
  // Findings come in kind order, email, phone, SSN, API key, and column d of repeated Paris adds
  // none.
  EXPECT_EQ(codes, (std::vector<std::string>{"E9090", "E9091", "E9092", "E9093"}));
  EXPECT_EQ(f[0].message(), "column `c` has 1000 email-like value(s) (62.5% of rows)");
  EXPECT_EQ(f[0].evidence()[2].text,
            "\"u0@mail.org\":143; \"u1@mail.org\":143; \"u2@mail.org\":143");
  EXPECT_EQ(f[1].evidence()[2].text, "\"+1 555 0100 100\":100; \"+1 555 0100 101\":100");
  // The SSN finding is an error, where the email finding in the first test is a warning.
  EXPECT_EQ(f[2].severity(), Severity::kError);
  EXPECT_EQ(f[2].evidence()[2].text, "\"123-45-6780\":50; \"123-45-6781\":50; \"123-45-6782\":50");
  EXPECT_EQ(f[3].assumptions()[0],
            "API-key heuristic: \xe2\x89\xa5 24 chars, alphanumeric+_-, "
            "Shannon entropy \xe2\x89\xa5 3.5 bits/char");
  EXPECT_EQ(f[3].evidence()[3].text, "api_key");
}

TEST(DetectAllPii, IndexedAndPlainCountsAgree) {
  const std::vector<std::string> base = {"x@aa.bb",
                                         "y@aa.bb",
                                         "555-123-4567",
                                         " 5551234567 ",
                                         "123-45-6789",
                                         "abcdefghijklmnopqrstuvwx",
                                         "ABCDEFGHIJKLMNOPQRSTUVWX",
                                         "plain",
                                         ""};
  std::vector<std::string> values;
  // Since 4 and 9 share no factor, i * 4 % 9 visits every base value, each about 33 times among
  // the 300 rows.
  for (int i = 0; i < 300; ++i) values.push_back(base[(i * 4) % base.size()]);
  std::vector<NamedColumn> cols;
  cols.push_back({"c", qev_data::Str(values)});
  const auto index = index_str_column(std::get<qev_data::Str>(cols[0].column));
  ASSERT_TRUE(index);
  const StrIndex* indexes[] = {&*index};
  const auto plain = detect_all_pii(cols);
  // The index built once from column c must give the same finding ids and messages as a plain
  // scan.
  const auto indexed = detect_all_pii(cols, indexes);
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_EQ(indexed.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(indexed[i].id(), plain[i].id());
    EXPECT_EQ(indexed[i].message(), plain[i].message());
  }
}

TEST(DetectAllPii, OnlyStrColumns) {
  std::vector<NamedColumn> cols;
  // Categorical and adaptive columns full of addresses give no findings.
  cols.push_back({"cat", qev_data::Categorical{{"x@aa.bb"}, std::vector<uint32_t>(10, 0)}});
  const std::vector<std::string> emails(10, "x@aa.bb");
  cols.push_back({"ad", qev_data::CategoricalAdaptive(qev_data::ByteDict::from_values(emails))});
  EXPECT_TRUE(detect_all_pii(cols).empty());
}

}  // namespace
}  // namespace qev
