// Placeholder: this family is not built yet and reports nothing.
#include "validation_internal.h"

namespace qev {
SentinelDetection detect_string_sentinels(std::span<const NamedColumn>, const ValidationConfig&) { return {}; }
namespace validation_detail {
void check_sentinel_candidates(const DriverContext&, Findings&) {}
}
}  // namespace qev
