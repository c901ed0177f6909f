/*
 * Pins the fingerprint functions: fingerprint_bytes over a tag and a byte string,
 * fingerprint_compose built on it, and the FingerprintId text forms. Fixed expected values catch
 * any change to the hash. The compose test rebuilds its input buffer by hand to show how the
 * domain and parts are laid out.
 */
#include "record/id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev {
namespace {

TEST(Fingerprint, SingleZeroByteWithTagZero) {
  // A one-byte input with tag 0, kept apart from the empty and eight-byte cases below.
  EXPECT_EQ(fingerprint_bytes(0, std::string(1, '\0')), 0xccc4b4e4adb55c58ULL);
}

// Values of the current hash, pinned: every tag has its own seed, the length
// enters the initial state, and a short tail is read with zero high bytes.
TEST(Fingerprint, PinnedValues) {
  struct Case {
    uint8_t tag;
    std::string bytes;
    uint64_t value;
  };
  const Case cases[] = {
      {0, "", 0xe3c910f55f00b446ULL},
      {1, "", 0xf9ee530b9c80474bULL},
      {2, "", 0x52d63f0468c25899ULL},
      {3, "", 0xae03c44c0d1857fcULL},
      {4, "", 0x6acc6b12ea3a6817ULL},
      {5, "", 0x568880bb2216bdb7ULL},
      {0, std::string(8, '\0'), 0x60714b469c75a2bfULL},
      {0, std::string(16, '\0'), 0x22786f1ba6a8d55cULL},
      {1, std::string(8, '\0'), 0x8cad18d9f4e75868ULL},
      {5, std::string(8, '\0'), 0xf8fb56ba1735bad2ULL},
      {0, "abc", 0x76abf46cc1babebdULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << int(c.tag) << " len " << c.bytes.size());
    EXPECT_EQ(fingerprint_bytes(c.tag, c.bytes), c.value);
  }
}

TEST(Fingerprint, ComposeIsSensitiveToTagDomainAndPartOrder) {
  const std::vector<uint64_t> ab = {1, 2};
  const std::vector<uint64_t> ba = {2, 1};
  const FingerprintId base = fingerprint_compose(0, "finding", ab);
  EXPECT_NE(base, fingerprint_compose(0, "finding", ba));
  EXPECT_NE(base, fingerprint_compose(1, "finding", ab));
  // Changing the case of one letter in the domain already changes the result.
  EXPECT_NE(base, fingerprint_compose(0, "findinG", ab));
  // Buffer: domain, 0x00, parts little-endian.
  std::string buf = std::string("finding") + '\0';
  for (uint64_t p : ab) {
    // Each part is written as eight bytes, lowest first, so {1, 2} becomes the domain, a zero
    // byte, then 1 and 2 as little-endian u64.
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(p >> (8 * i)));
  }
  EXPECT_EQ(base.value, fingerprint_bytes(0, buf));
}

TEST(Fingerprint, DisplayForms) {
  // to_string gives sixteen lowercase hex digits, zero-padded; debug shows the value in decimal.
  EXPECT_EQ(FingerprintId{0}.to_string(), "0000000000000000");
  EXPECT_EQ(FingerprintId{255}.to_string(), "00000000000000ff");
  EXPECT_EQ(FingerprintId{~0ULL}.to_string(), "ffffffffffffffff");
  EXPECT_EQ(FingerprintId{42}.debug(), "FingerprintId(42)");
}

}  // namespace
}  // namespace qev
