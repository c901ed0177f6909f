#include "streaming/streaming.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "record/numtext.h"
#include "text/text.h"
#include "validation/pipeline.h"

namespace qev {

namespace {

using qev_data::Column;

constexpr std::string_view kFinalized = "StreamingValidator already finalized";

bool streamable(const Column& c) {
  return std::holds_alternative<qev_data::Int>(c) || std::holds_alternative<qev_data::Float>(c) ||
         std::holds_alternative<qev_data::Str>(c) || std::holds_alternative<qev_data::Bool>(c);
}

// An empty column of the same kind as `c` (one of the four streamable kinds).
Column empty_like(const Column& c) {
  return std::visit([](const auto& v) -> Column { return std::decay_t<decltype(v)>{}; }, c);
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quote(out, names[i]);
  }
  out += "]";
  return out;
}

// Appends at most `room` leading values of `src` (same kind as `dst`).
void append_prefix(Column& dst, const Column& src, size_t room) {
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        const T& s = std::get<T>(src);
        const size_t take = std::min(room, s.size());
        if constexpr (std::is_same_v<T, qev_data::Str>) {
          for (size_t i = 0; i < take; ++i) d.push_back(s[i]);
        } else if constexpr (std::is_same_v<T, qev_data::Int> ||
                             std::is_same_v<T, qev_data::Float> ||
                             std::is_same_v<T, qev_data::Bool>) {
          d.values.insert(d.values.end(), s.values.begin(), s.values.begin() + take);
        }
        // Other kinds never reach a state: chunks holding them are refused.
      },
      dst);
}

// Appends `count` fill values: 0, NaN, the empty string, false.
void append_fill(Column& dst, size_t count) {
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, qev_data::Int>) {
          d.values.insert(d.values.end(), count, 0);
        } else if constexpr (std::is_same_v<T, qev_data::Float>) {
          d.values.insert(d.values.end(), count, std::numeric_limits<double>::quiet_NaN());
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          for (size_t i = 0; i < count; ++i) d.push_back("");
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          d.values.insert(d.values.end(), count, 0);
        }
      },
      dst);
}

Error chunk_error(std::string_view message) { return Error{format("ingest_chunk: {}", message)}; }

}  // namespace

StreamingValidator::StreamingValidator(std::string label, StreamingConfig config)
    : label_(std::move(label)), config_(config) {}

Result<std::monostate> StreamingValidator::ingest_chunk(const qev_data::DataFrame& chunk,
                                                        std::span<const bool> untyped) {
  if (finalized()) return Error{std::string(kFinalized)};
  const std::span<const qev_data::NamedColumn> cols = chunk.columns();
  auto is_untyped = [&](size_t i) { return i < untyped.size() && untyped[i]; };

  // Check the whole chunk first; nothing below may fail once updates start.
  const bool first = column_names_.empty();
  if (first) {
    if (cols.empty()) return std::monostate{};
    for (const qev_data::NamedColumn& nc : cols) {
      if (!streamable(nc.column)) return chunk_error("column type changed mid-stream");
    }
  } else {
    bool same = cols.size() == column_names_.size();
    for (size_t i = 0; same && i < cols.size(); ++i) same = cols[i].name == column_names_[i];
    if (!same) {
      std::vector<std::string> got;
      got.reserve(cols.size());
      for (const qev_data::NamedColumn& nc : cols) got.push_back(nc.name);
      return chunk_error(format("column schema mismatch. expected {}, got {}",
                                quoted_list(column_names_), quoted_list(got)));
    }
    for (size_t i = 0; i < cols.size(); ++i) {
      if (is_untyped(i)) continue;
      if (cols[i].column.index() != retained_[i].index()) {
        return chunk_error("column type changed mid-stream");
      }
    }
  }

  if (first) {
    for (const qev_data::NamedColumn& nc : cols) {
      column_names_.push_back(nc.name);
      retained_.push_back(empty_like(nc.column));
    }
  }
  const uint64_t cap = config_.sample_cap;
  for (size_t i = 0; i < cols.size(); ++i) {
    Column& dst = retained_[i];
    const size_t held = qev_data::column_len(dst);
    if (held >= cap) continue;
    const size_t room = static_cast<size_t>(cap - held);
    if (!first && is_untyped(i) && cols[i].column.index() != dst.index()) {
      append_fill(dst, std::min(room, qev_data::column_len(cols[i].column)));
    } else {
      append_prefix(dst, cols[i].column, room);
    }
  }
  return std::monostate{};
}

Result<StreamSnapshot> StreamingValidator::finalize() {
  if (finalized()) return Error{std::string(kFinalized)};
  StreamSnapshot snap{std::move(*label_), std::move(column_names_), std::move(retained_)};
  label_.reset();
  column_names_.clear();
  retained_.clear();
  return snap;
}

Result<VetraReport> stream_report(StreamSnapshot snapshot, ValidateOptions options) {
  std::vector<qev_data::NamedColumn> columns;
  columns.reserve(snapshot.column_names.size());
  for (size_t i = 0; i < snapshot.column_names.size(); ++i) {
    if (i >= snapshot.retained.size()) {
      return Error{format("column `{}` missing in final state", snapshot.column_names[i])};
    }
    columns.push_back({std::move(snapshot.column_names[i]), std::move(snapshot.retained[i])});
  }
  auto built = qev_data::DataFrame::from_columns(std::move(columns));
  if (auto* err = std::get_if<qev_data::DataError>(&built)) {
    return Error{format("rebuild df: {}", err->debug(debug_quote))};
  }
  if (options.dataset_label.empty()) options.dataset_label = snapshot.label;
  const qev_data::DataFrame& frame = std::get<qev_data::DataFrame>(built);
  return validate(frame.columns(), options);
}

}  // namespace qev
