// Placeholder: per-value lineage is not built yet; the map stays empty.
#include "per_value_lineage.h"

namespace qev {

PerValueLineageMap record_per_value_lineage(std::span<const qev_data::NamedColumn>) { return {}; }

}  // namespace qev
