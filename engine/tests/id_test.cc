#include "record/id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev {
namespace {

uint64_t mix(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
constexpr uint64_t kG = 0x9e3779b97f4a7c15ULL;

TEST(Fingerprint, SingleZeroByteWithTagZero) {
  EXPECT_EQ(fingerprint_bytes(0, std::string(1, '\0')), 0xccc4b4e4adb55c58ULL);
}

// The initial state of an input of length L is mix((L ^ seed[tag]) + G); an
// all-zero block then gives mix(state + G), so the known states pin the seeds.
TEST(Fingerprint, InitialStatesPinSeedsAndLengths) {
  struct Case {
    uint8_t tag;
    size_t len;
    uint64_t state;
  };
  const Case cases[] = {
      {0, 8, 0x3ecdb59e19ce4cffULL},
      {0, 16, 0x29603e9503392cf3ULL},
      {1, 8, 0x10f02408cf0a3cf9ULL},
      {5, 8, 0xcb99b667d0adc14aULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << int(c.tag) << " len " << c.len);
    uint64_t h = c.state;
    for (size_t i = 0; i < c.len; i += 8) h = mix(h + kG);
    EXPECT_EQ(fingerprint_bytes(c.tag, std::string(c.len, '\0')), h);
  }
}

TEST(Fingerprint, EmptyInputAndTailBytes) {
  EXPECT_EQ(fingerprint_bytes(0, ""), mix(0xf1edbeef00010001ULL + kG));
  // A 3-byte tail is read as a little-endian integer with zero high bytes.
  const uint64_t state = mix((3 ^ 0xf1edbeef00010001ULL) + kG);
  EXPECT_EQ(fingerprint_bytes(0, "abc"), mix((state ^ 0x636261ULL) + kG));
}

TEST(Fingerprint, ComposeIsSensitiveToTagDomainAndPartOrder) {
  const std::vector<uint64_t> ab = {1, 2};
  const std::vector<uint64_t> ba = {2, 1};
  const FingerprintId base = fingerprint_compose(0, "finding", ab);
  EXPECT_NE(base, fingerprint_compose(0, "finding", ba));
  EXPECT_NE(base, fingerprint_compose(1, "finding", ab));
  EXPECT_NE(base, fingerprint_compose(0, "findinG", ab));
  // Buffer: domain, 0x00, parts little-endian.
  std::string buf = std::string("finding") + '\0';
  for (uint64_t p : ab) {
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(p >> (8 * i)));
  }
  EXPECT_EQ(base.value, fingerprint_bytes(0, buf));
}

TEST(Fingerprint, DisplayForms) {
  EXPECT_EQ(FingerprintId{0}.to_string(), "0000000000000000");
  EXPECT_EQ(FingerprintId{255}.to_string(), "00000000000000ff");
  EXPECT_EQ(FingerprintId{~0ULL}.to_string(), "ffffffffffffffff");
  EXPECT_EQ(FingerprintId{42}.debug(), "FingerprintId(42)");
}

}  // namespace
}  // namespace qev
