// Placeholder: the personal-data detectors are not built yet and report nothing.
#include "pii.h"

namespace qev {

std::vector<ValidationFinding> detect_all_pii(std::span<const qev_data::NamedColumn>) {
  return {};
}

}  // namespace qev
