#include "streaming/streaming.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "record/numtext.h"
#include "run/control.h"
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

// Appends at most `room` leading values of `src` (same kind as `dst`). A
// failed append (allocation) leaves `dst` as it was.
void append_prefix(Column& dst, const Column& src, size_t room) {
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        const T& s = std::get<T>(src);
        const size_t take = std::min(room, s.size());
        if constexpr (std::is_same_v<T, qev_data::Str>) {
          d.append_prefix(s, take);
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

// Keeps the first `count` values of a streamable column; never allocates.
void truncate(Column& c, size_t count) noexcept {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, qev_data::Str>) {
          v.truncate(count);
        } else if constexpr (std::is_same_v<T, qev_data::Int> ||
                             std::is_same_v<T, qev_data::Float> ||
                             std::is_same_v<T, qev_data::Bool>) {
          v.values.resize(count);
        }
      },
      c);
}

Error chunk_error(std::string_view message) { return Error{format("ingest_chunk: {}", message)}; }

}  // namespace

StreamingValidator::StreamingValidator(std::string label, StreamingConfig config)
    : label_(std::move(label)), config_(config) {}

Result<std::monostate> StreamingValidator::ingest_chunk(const qev_data::DataFrame& chunk,
                                                        std::span<const bool> untyped) {
  const std::span<const qev_data::NamedColumn> cols = chunk.columns();
  auto is_untyped = [&](size_t i) { return i < untyped.size() && untyped[i]; };
  // Copying the chunk's rows reports progress, and the caller's progress
  // hook may run code that calls this validator again. So the rows are
  // staged in columns of their own first and committed only if the state
  // they were staged against is still the state: otherwise start over.
  for (;;) {
    if (finalized()) return Error{std::string(kFinalized)};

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

    // What each column takes: up to `room` rows, its own or fill values.
    const uint64_t cap = config_.sample_cap;
    std::vector<size_t> held(cols.size(), 0);
    std::vector<Column> staged;
    staged.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& src = cols[i].column;
      if (first) {
        staged.push_back(empty_like(src));
      } else {
        held[i] = qev_data::column_len(retained_[i]);
        staged.push_back(empty_like(retained_[i]));
      }
    }
    const uint64_t generation = generation_;
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& src = cols[i].column;
      if (held[i] >= cap) continue;
      const size_t room = static_cast<size_t>(cap - held[i]);
      checkpoint(std::min(room, qev_data::column_len(src)));
      if (!first && is_untyped(i) && src.index() != staged[i].index()) {
        append_fill(staged[i], std::min(room, qev_data::column_len(src)));
      } else {
        append_prefix(staged[i], src, room);
      }
    }
    if (generation != generation_) continue;

    // Commit: no progress reports from here on, and a failed append
    // (allocation) takes back the columns already appended.
    if (first) {
      std::vector<std::string> names;
      names.reserve(cols.size());
      for (const qev_data::NamedColumn& nc : cols) names.push_back(nc.name);
      column_names_ = std::move(names);
      retained_ = std::move(staged);
    } else {
      size_t appended = 0;
      try {
        for (; appended < cols.size(); ++appended) {
          append_prefix(retained_[appended], staged[appended],
                        qev_data::column_len(staged[appended]));
        }
      } catch (...) {
        for (size_t i = 0; i < appended; ++i) truncate(retained_[i], held[i]);
        throw;
      }
    }
    ++generation_;
    return std::monostate{};
  }
}

Result<StreamSnapshot> StreamingValidator::finalize() {
  if (finalized()) return Error{std::string(kFinalized)};
  StreamSnapshot snap{std::move(*label_), std::move(column_names_), std::move(retained_)};
  label_.reset();
  column_names_.clear();
  retained_.clear();
  ++generation_;
  return snap;
}

void StreamingValidator::restore(StreamSnapshot snapshot) noexcept {
  label_.emplace(std::move(snapshot.label));
  column_names_ = std::move(snapshot.column_names);
  retained_ = std::move(snapshot.retained);
  ++generation_;
}

Result<VetraReport> stream_report(StreamSnapshot& snapshot, ValidateOptions options) {
  const size_t n = snapshot.column_names.size();
  if (snapshot.retained.size() < n) {
    return Error{format("column `{}` missing in final state",
                        snapshot.column_names[snapshot.retained.size()])};
  }
  std::vector<qev_data::NamedColumn> columns;
  columns.reserve(n);
  // The columns are lent to the run and go back to the snapshot on every
  // exit, so a run that throws (allocation, cancellation) loses nothing.
  for (size_t i = 0; i < n; ++i) {
    columns.push_back({std::move(snapshot.column_names[i]), std::move(snapshot.retained[i])});
  }
  struct GiveBack {
    StreamSnapshot& snapshot;
    std::vector<qev_data::NamedColumn>& columns;
    ~GiveBack() {
      for (size_t i = 0; i < columns.size(); ++i) {
        snapshot.column_names[i] = std::move(columns[i].name);
        snapshot.retained[i] = std::move(columns[i].column);
      }
    }
  } give_back{snapshot, columns};
  if (!columns.empty()) {
    const size_t expected = qev_data::column_len(columns.front().column);
    for (const qev_data::NamedColumn& c : columns) {
      const size_t got = qev_data::column_len(c.column);
      if (got != expected) {
        return Error{
            format("rebuild df: {}",
                   qev_data::DataError{qev_data::ColumnLengthMismatch{expected, got, c.name}}.debug(
                       debug_quote))};
      }
    }
  }
  if (options.dataset_label.empty()) options.dataset_label = snapshot.label;
  return validate(columns, options);
}

}  // namespace qev
