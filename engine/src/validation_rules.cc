// Placeholder: this family is not built yet and reports nothing.
#include "validation_internal.h"

namespace qev {
namespace validation_detail {
void check_impossible_values(const DriverContext&, std::span<const ImpossibleValueRule>, Findings&) {}
}
}  // namespace qev
