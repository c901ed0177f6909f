// Placeholder: this family is not built yet and reports nothing.
#include "validation_internal.h"

namespace qev {
namespace validation_detail {
void check_duplicate_rows(const DriverContext&, Findings&) {}
void check_key_column(const DriverContext&, const std::string&, Findings&) {}
void check_schema(const DriverContext&, const ExpectedSchema&, Findings&) {}
}
}  // namespace qev
