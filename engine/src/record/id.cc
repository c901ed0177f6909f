/*
 * Computes 64-bit content fingerprints. fingerprint_bytes starts its state from the byte length
 * and the tag's seed, then folds the input in 8-byte little-endian words, each one xored in,
 * offset by kGolden and passed through mix. fingerprint_u64 and fingerprint_compose turn their
 * inputs into bytes and hand them to it, so every id comes from the same byte hash. FingerprintId
 * is printed as fixed-width hex through append_hex16.
 */
#include "record/id.h"

#include <cstring>
#include <vector>

namespace qev {
namespace {

constexpr uint64_t kSeeds[7] = {
    0xf1edbeef00010001ULL, 0x1a1ac0de00020002ULL, 0xdeadbeef00030003ULL, 0xc0dec0de00040004ULL,
    0xedededed00050005ULL, 0xa0a0a0a000060006ULL, 0xcacacaca00070007ULL,
};
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

inline uint64_t mix(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// Builds a word from up to 8 bytes, first byte lowest; a 3-byte tail fills only the low 24 bits
// and the rest stay zero.
inline uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

inline void put_le(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

uint64_t fingerprint_bytes(uint8_t tag, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  // Mixing the length into the start state keeps apart inputs that differ only by trailing zero
  // bytes, since a short tail loads the same word as those bytes padded with zeros.
  uint64_t h = mix((static_cast<uint64_t>(len) ^ kSeeds[tag]) + kGolden);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) h = mix((h ^ load_le(p + i, 8)) + kGolden);
  if (i < len) h = mix((h ^ load_le(p + i, len - i)) + kGolden);
  return h;
}

uint64_t fingerprint_u64(uint8_t tag, uint64_t value) {
  unsigned char buf[8];
  put_le(buf, value);
  return fingerprint_bytes(tag, std::string_view(reinterpret_cast<const char*>(buf), 8));
}

FingerprintId fingerprint_compose(uint8_t tag, std::string_view domain,
                                  std::span<const uint64_t> parts) {
  std::string buf;
  buf.resize(domain.size() + 1 + 8 * parts.size());
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  std::memcpy(p, domain.data(), domain.size());
  p[domain.size()] = 0;
  unsigned char* q = p + domain.size() + 1;
  for (uint64_t part : parts) {
    put_le(q, part);
    q += 8;
  }
  return FingerprintId{fingerprint_bytes(tag, buf)};
}

void append_hex16(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16];
  // Fills from the end, low nibble first, so every value gives exactly 16 digits; 255 gives
  // 00000000000000ff.
  for (int i = 15; i >= 0; --i) {
    buf[i] = kHex[v & 0xf];
    v >>= 4;
  }
  out.append(buf, 16);
}

std::string FingerprintId::to_string() const {
  std::string s;
  append_hex16(s, value);
  return s;
}

std::string FingerprintId::debug() const { return "FingerprintId(" + std::to_string(value) + ")"; }

}  // namespace qev
