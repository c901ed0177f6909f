// Content fingerprints: 64-bit ids computed from the bytes of what they name,
// by a seeded SplitMix64-style byte hash with one seed per kind of record.
// Pure and allocation-free apart from the composition buffer.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qev {

// Tags select the seed; one per kind of record.
enum Tag : uint8_t {
  kTagFinding = 0,  // findings, report run id
  kTagImpression = 1,
  kTagIdea = 2,
  kTagGraph = 3,
  kTagEdge = 4,
  kTagAudit = 5,    // audit events, policy decisions
  kTagWarning = 6,  // causal warnings
};

struct FingerprintId {
  uint64_t value = 0;
  auto operator<=>(const FingerprintId&) const = default;
  // 16 lower-case hex digits, zero-padded.
  std::string to_string() const;
  // "FingerprintId(" decimal ")".
  std::string debug() const;
};

uint64_t fingerprint_bytes(uint8_t tag, std::string_view bytes);
// Hash of the integer's 8 little-endian bytes.
uint64_t fingerprint_u64(uint8_t tag, uint64_t value);
// Buffer = domain, 0x00, every part as 8 little-endian bytes; hashed with tag.
FingerprintId fingerprint_compose(uint8_t tag, std::string_view domain,
                                  std::span<const uint64_t> parts);
inline FingerprintId fingerprint_compose(uint8_t tag, std::string_view domain,
                                         std::initializer_list<uint64_t> parts) {
  return fingerprint_compose(tag, domain, std::span<const uint64_t>(parts.begin(), parts.size()));
}

// Appends the 16-digit hex form of `v`.
void append_hex16(std::string& out, uint64_t v);

}  // namespace qev
