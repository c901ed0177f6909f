// Whole-cell families from a state: duplicate rows from the row keys (the
// concatenated cell encodings, so their byte order is the in-memory group
// order), key-column uniqueness from the key column's value table, schema
// conformance from the column names and types.
#include <map>
#include <string_view>

#include "partial/judge_parts.h"
#include "record/numtext.h"
#include "run/control.h"
#include "validation/duplicates.h"

namespace qev::partial::judge_detail {

using validation_detail::duplicate_rows_finding;
using validation_detail::key_column_missing_finding;
using validation_detail::key_duplicates_finding;
using validation_detail::schema_findings;

void judge_duplicate_rows(const State& state, Findings& out) {
  const uint64_t n_rows = rows_of(state);
  if (n_rows == 0) return;
  const uint64_t cap = state.duplicate_sample_cap;
  Cursor cursor(state.row_keys, static_cast<size_t>(cap));
  uint64_t duplicate_rows = 0, groups = 0, taken = 0;
  std::string sample;
  // Groups come in key order with their smallest rows ascending: the sample
  // takes them group after group until the cap is reached.
  while (const Entry* e = cursor.next()) {
    checkpoint(1);
    if (e->count < 2) continue;
    ++groups;
    duplicate_rows += e->count - 1;
    for (uint64_t row : e->rows) {
      if (taken >= cap) break;
      if (taken++) sample.push_back(',');
      append_u64(sample, row);
    }
  }
  if (duplicate_rows == 0) return;
  out.push_back(duplicate_rows_finding(duplicate_rows, groups, std::move(sample), n_rows));
}

namespace {

bool is_text_type(std::string_view type) {
  return type == "Str" || type == "Categorical" || type == "CategoricalAdaptive";
}

// The payload the cell encoding compares for a value key: categorical keys
// without a level and with an empty level encode alike (length 0).
std::string_view cell_payload(std::string_view key, bool categorical) {
  if (!categorical || key.empty()) return key;
  return key.substr(1);
}

}  // namespace

void judge_key_column(const State& state, const std::string* key_column, Findings& out) {
  if (key_column == nullptr) return;
  const ColumnState* key = nullptr;
  for (const ColumnState& c : state.columns) {
    if (c.name == *key_column) {
      key = &c;
      break;
    }
  }
  if (key == nullptr) {
    out.push_back(key_column_missing_finding(*key_column, rows_of(state)));
    return;
  }
  const uint64_t len = rows_of(state);
  if (len == 0) return;
  const bool categorical = is_text_type(key->type) && key->type != "Str";
  // Keys equal under the cell encoding are adjacent in key order, so one
  // group is a run of consecutive entries.
  uint64_t duplicates = 0, groups = 0;
  std::string current;
  uint64_t current_rows = 0;
  auto close_group = [&] {
    if (current_rows >= 2) {
      ++groups;
      duplicates += current_rows - 1;
    }
  };
  Cursor cursor(key->values, 0);
  while (const Entry* e = cursor.next()) {
    checkpoint(1);
    const std::string_view payload = cell_payload(e->key, categorical);
    if (current_rows > 0 && payload == current) {
      current_rows += e->count;
      continue;
    }
    close_group();
    current.assign(payload);
    current_rows = e->count;
  }
  close_group();
  if (duplicates == 0) return;
  out.push_back(key_duplicates_finding(*key_column, duplicates, groups, len));
}

void judge_schema(const State& state, const ExpectedSchema* schema, Findings& out) {
  if (schema == nullptr) return;
  std::map<std::string, std::string_view> actual;
  for (const ColumnState& c : state.columns) actual[c.name] = c.type;
  schema_findings(actual, *schema, rows_of(state), out);
}

}  // namespace qev::partial::judge_detail
