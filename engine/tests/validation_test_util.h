// Small builders shared by the check-family tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "validation/validation.h"

namespace qev::testing_util {

using qev_data::NamedColumn;

// Driver inputs with defaults; `run` calls `validate_dataframe`.
struct DriverCall {
  std::vector<NamedColumn> columns;
  ValidationConfig config;
  std::vector<ImpossibleValueRule> rules;
  std::optional<ExpectedSchema> schema;
  std::optional<std::string> key;
  NullMaskMap masks;

  DriverCall& add(std::string name, qev_data::Column column) {
    columns.push_back({std::move(name), std::move(column)});
    return *this;
  }
  std::vector<ValidationFinding> run() const {
    return validate_dataframe(columns, config, rules, schema ? &*schema : nullptr, key, masks);
  }
  // Only the findings whose code is in `codes`, in driver order.
  std::vector<ValidationFinding> run(std::initializer_list<std::string> codes) const {
    const std::set<std::string> wanted(codes);
    std::vector<ValidationFinding> out;
    for (ValidationFinding& f : run()) {
      if (wanted.count(f.code())) out.push_back(std::move(f));
    }
    return out;
  }
};

inline std::vector<std::string> codes_of(const std::vector<ValidationFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.code());
  return out;
}

inline qev_data::Str strs(std::vector<std::string> v) { return qev_data::Str(v); }

}  // namespace qev::testing_util
