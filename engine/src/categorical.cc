// Placeholder: the categorical detectors are not built yet and report nothing.
#include "categorical.h"

namespace qev {

std::vector<ValidationFinding> detect_all_categorical_quality(
    std::span<const qev_data::NamedColumn>) {
  return {};
}

}  // namespace qev
