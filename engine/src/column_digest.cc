// Placeholder: the per-column digest is not built yet; reports carry none.
#include "api.h"

namespace qev {

std::map<std::string, ColumnBeliefReport> build_column_digest(
    std::span<const NamedColumn>, const ValidateOptions&, const std::vector<ValidationFinding>&) {
  return {};
}

}  // namespace qev
