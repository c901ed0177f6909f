// Placeholder: this family is not built yet and reports nothing.
#include "validation_internal.h"

namespace qev {
namespace validation_detail {
void check_label_encoding_risk(const DriverContext&, Findings&) {}
void check_distribution_shape(const DriverContext&, Findings&) {}
}
}  // namespace qev
