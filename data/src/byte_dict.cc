/*
 * Builds the parts of a byte dictionary. from_values interns each distinct string once into the
 * arena and gives it a span, and it records one code per row. from_u64 then stores those codes at
 * the narrowest width that holds the largest code.
 */
#include "byte_dict.h"

#include <limits>
#include <unordered_map>

namespace qev_data {

int AdaptiveCodes::width() const {
  switch (storage_.index()) {
    case 0:
      return 8;
    case 1:
      return 16;
    case 2:
      return 32;
    default:
      return 64;
  }
}

namespace {
template <typename T>
std::vector<T> narrow(const std::vector<uint64_t>& codes) {
  std::vector<T> out;
  out.reserve(codes.size());
  for (uint64_t c : codes) out.push_back(static_cast<T>(c));
  return out;
}
}  // namespace

AdaptiveCodes AdaptiveCodes::from_u64(const std::vector<uint64_t>& codes) {
  uint64_t max = 0;
  // An empty list leaves max at 0 and gets 8-bit storage. A largest code of 256 fails the uint8
  // test and gets 16-bit storage.
  for (uint64_t c : codes) max = c > max ? c : max;
  if (max <= std::numeric_limits<uint8_t>::max()) return AdaptiveCodes(narrow<uint8_t>(codes));
  if (max <= std::numeric_limits<uint16_t>::max()) return AdaptiveCodes(narrow<uint16_t>(codes));
  if (max <= std::numeric_limits<uint32_t>::max()) return AdaptiveCodes(narrow<uint32_t>(codes));
  return AdaptiveCodes(codes);
}

ByteDict ByteDict::from_values(const std::vector<std::string>& values) {
  ByteDict dict;
  std::unordered_map<std::string_view, uint64_t> index;
  std::vector<uint64_t> codes;
  codes.reserve(values.size());
  for (const std::string& v : values) {
    // The keys are views into the caller's strings, which outlive this map. A duplicate string
    // keeps the code of its first appearance, because try_emplace does not overwrite.
    auto [it, inserted] = index.try_emplace(v, dict.spans.size());
    if (inserted) {
      dict.spans.push_back(ByteSpan{dict.arena.size(), v.size()});
      dict.arena.append(v);
    }
    codes.push_back(it->second);
  }
  dict.codes = AdaptiveCodes::from_u64(codes);
  return dict;
}

}  // namespace qev_data
