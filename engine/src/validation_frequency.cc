// Placeholder: this family is not built yet and reports nothing.
#include "validation_internal.h"

namespace qev {
namespace validation_detail {
void check_constant_columns(const DriverContext&, Findings&) {}
void check_high_cardinality(const DriverContext&, Findings&) {}
}
}  // namespace qev
