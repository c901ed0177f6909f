// Engine side of the golden corpus (tools/golden_corpus.py): reads the frames
// the script wrote and prints every output the engine derives from them,
// including what the Python module does not show (drift evidence values,
// correlation coefficients, the column digest, options the module cannot set,
// the categorical column kinds). Every double is printed in hex so a change in
// the last bit shows.
//
// Input (little-endian): repeated cases of two frames (train, test); a frame
// is u32 n_cols, then per column: u8 kind ('f' f64, 'i' i64, 'b' u8, 's' str),
// u32 name length, name bytes, u64 n, payload (n values; a str value is u32
// length + bytes). Output: per output a line "<case>/<name> <length>\n", then
// that many bytes.
//
//   qev_golden FRAMES_FILE [THREADS]   (validate and drift thread count, default 1)
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "drift/drift.h"
#include "guardrails/causal.h"
#include "record/json_emit.h"
#include "validation/pipeline.h"

namespace {

using qev_data::Column;
using qev_data::NamedColumn;

// A cursor over the whole input file; buf is held by reference, so the string must outlive the
// reader.
struct Reader {
  const std::string& buf;
  size_t pos = 0;
  bool done() const { return pos >= buf.size(); }
  template <typename T>
  T get() {
    T v;
    // memcpy reads a value at any offset, since fields in the stream are packed with no alignment.
    std::memcpy(&v, buf.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  // substr clamps at the end of buf, so a short final field yields fewer bytes.
  std::string bytes(size_t n) {
    std::string s = buf.substr(pos, n);
    pos += n;
    return s;
  }
};

// Set once from argv[2] in main, before any case runs.
unsigned g_threads = 1;

// The tool also builds against an engine without thread counts, to record the
// corpus from an older tree: these two pass the count only where it exists.
template <typename Options>
void set_threads(Options& o) {
  // The requires-expression is checked at compile time, so this assignment is dropped for an
  // options type without threads.
  if constexpr (requires { o.threads; }) o.threads = g_threads;
}

template <typename Frame, typename Config>
qev::InductionRiskReport run_compare(const Frame& a, const Frame& b, const Config& cfg) {
  // Falls back to the three-argument compare when no overload takes a thread count.
  if constexpr (requires { qev::compare(a, b, cfg, g_threads); }) {
    return qev::compare(a, b, cfg, g_threads);
  } else {
    return qev::compare(a, b, cfg);
  }
}

std::vector<NamedColumn> read_frame(Reader& r) {
  std::vector<NamedColumn> cols;
  const auto n_cols = r.get<uint32_t>();
  for (uint32_t c = 0; c < n_cols; ++c) {
    // The kind byte picks the column type; any byte other than 'f', 'i' or 'b' is read as a string
    // column.
    const char kind = r.get<char>();
    std::string name = r.bytes(r.get<uint32_t>());
    const auto n = r.get<uint64_t>();
    if (kind == 'f') {
      qev_data::Float f;
      for (uint64_t i = 0; i < n; ++i) f.values.push_back(r.get<double>());
      cols.push_back({name, f});
    } else if (kind == 'i') {
      qev_data::Int v;
      for (uint64_t i = 0; i < n; ++i) v.values.push_back(r.get<int64_t>());
      cols.push_back({name, v});
    } else if (kind == 'b') {
      qev_data::Bool v;
      for (uint64_t i = 0; i < n; ++i) v.values.push_back(r.get<uint8_t>());
      cols.push_back({name, v});
    } else {
      qev_data::Str v;
      for (uint64_t i = 0; i < n; ++i) v.push_back(r.bytes(r.get<uint32_t>()));
      cols.push_back({name, v});
    }
  }
  return cols;
}

std::string hex(double v) {
  char b[64];
  // %a prints the exact binary value, for example 0.5 as 0x1p-1, so a one-bit difference changes
  // the text.
  std::snprintf(b, sizeof b, "%a", v);
  return b;
}

// Str columns as Categorical (levels ascending, every third column with a
// code past the levels), CategoricalAdaptive (odd columns) and Int as DateTime.
std::vector<NamedColumn> recoded(const std::vector<NamedColumn>& cols) {
  std::vector<NamedColumn> out;
  for (size_t c = 0; c < cols.size(); ++c) {
    if (const auto* s = std::get_if<qev_data::Str>(&cols[c].column)) {
      std::vector<std::string> values;
      for (size_t i = 0; i < s->size(); ++i) values.emplace_back((*s)[i]);
      // Odd-indexed string columns become CategoricalAdaptive; even ones become Categorical with
      // explicit codes.
      if (c % 2) {
        out.push_back(
            {cols[c].name, qev_data::CategoricalAdaptive(qev_data::ByteDict::from_values(values))});
      } else {
        // The std::set sorts and deduplicates the values, giving the ascending levels.
        std::set<std::string> levels(values.begin(), values.end());
        qev_data::Categorical cat;
        cat.levels.assign(levels.begin(), levels.end());
        for (size_t i = 0; i < values.size(); ++i) {
          // Every value is among the levels, so lower_bound finds its exact index, which is its
          // code.
          const auto it = std::lower_bound(cat.levels.begin(), cat.levels.end(), values[i]);
          uint32_t code = static_cast<uint32_t>(it - cat.levels.begin());
          // For columns 0, 6, 12 and so on, rows 5, 22, 39 and so on get levels.size() + 2. With 3
          // levels that is code 5, two past the last valid code.
          if (c % 3 == 0 && i % 17 == 5) code = static_cast<uint32_t>(cat.levels.size() + 2);
          cat.codes.push_back(code);
        }
        out.push_back({cols[c].name, cat});
      }
    } else if (const auto* iv = std::get_if<qev_data::Int>(&cols[c].column); iv && c % 2) {
      out.push_back({cols[c].name, qev_data::DateTime{iv->values.to_vector()}});
    } else {
      out.push_back(cols[c]);
    }
  }
  return out;
}

// The seed varies the options. Odd seeds tighten the near-constant, cardinality and duplicate
// settings. The seed modulo 5, 3, 2 and 4 switches sentinel detection, lineage, strict extras and
// the key column.
qev::ValidateOptions options_for(const std::vector<NamedColumn>& cols, unsigned seed) {
  qev::ValidateOptions o;
  set_threads(o);
  o.dataset_label = "golden";
  o.config.additional_sentinels = {"unknown", "?", "-1"};
  if (seed % 2) {
    o.config.near_constant_threshold = 0.9;
    o.config.high_cardinality_ratio = 0.3;
    o.config.duplicate_sample_cap = 3;
  }
  o.config.auto_detect_sentinels = seed % 5 != 3;
  o.config.record_per_value_lineage = seed % 3 == 0;
  bool first_numeric = true;
  qev::ExpectedSchema schema;
  schema.strict_extra = seed % 2 == 0;
  for (size_t c = 0; c < cols.size(); ++c) {
    const std::string& name = cols[c].name;
    const std::string_view type = qev_data::type_name(cols[c].column);
    // Columns whose index mod 3 is 1 get no expected type. An index mod 4 of 2 is expected as
    // Float whatever the column's real type.
    if (c % 3 != 1) schema.expected_types[name] = c % 4 == 2 ? "Float" : std::string(type);
    if (type == "Float" || type == "Int") {
      if (first_numeric) {
        // Only the first numeric column gets the range rule; each later one gets both NonNegative
        // and Positive.
        o.impossible_value_rules.push_back(qev::rule::Range{name, -1.0, 1.0});
        first_numeric = false;
      } else {
        o.impossible_value_rules.push_back(qev::rule::NonNegative{name});
        o.impossible_value_rules.push_back(qev::rule::Positive{name});
      }
      if (type == "Int")
        o.impossible_value_rules.push_back(qev::rule::AllowedInts{name, {0, 1, 5}});
      if (type == "Float")
        o.impossible_value_rules.push_back(qev::rule::AllowedFloats{name, {0.5, -0.0, 1.0}});
    } else if (type == "Str") {
      o.impossible_value_rules.push_back(qev::rule::AllowedStrings{name, {"red", "green", "NA"}});
    }
    // The key is the column at index seed mod 4; with fewer columns, no key is set.
    if (c == seed % 4 && !cols.empty()) o.key_column = name;
    if (c % 2 == 0) {
      std::vector<uint64_t> rows;
      // Rows run from c up to 39 in steps of 3 + c: column 0 masks 0, 3, ..., 39 and column 2
      // masks 2, 7, 12, ..., 37.
      for (uint64_t r = c; r < 40; r += 3 + c) rows.push_back(r);
      o.null_masks[name] = qev::NullMask::from_indices(rows);
    }
  }
  // This names a column that no frame built here has.
  schema.expected_types["absent column"] = "Int";
  // The schema is attached unless seed mod 3 is 2.
  if (seed % 3 != 2) o.expected_schema = schema;
  return o;
}

std::string validate_text(const std::vector<NamedColumn>& cols, const qev::ValidateOptions& o) {
  const qev::VetraReport report = qev::validate(cols, o);
  std::string out = qev::emit_vetra_report_json(report);
  // One digest line per column belief. It holds the name, the hex missing rate and the distinct
  // count, then the constant and near-constant flags run together as two digits, then the finding
  // ids.
  for (const auto& [name, b] : report.column_beliefs()) {
    out += "\ndigest " + name + " " + hex(b.missing_rate) + " " + std::to_string(b.distinct_count) +
           " " + std::to_string(b.is_constant) + std::to_string(b.is_near_constant);
    for (const auto& f : b.findings) out += " " + f.id().to_string();
  }
  // Lineage lines appear only when the report carries per-value lineage, which options_for
  // requests for seeds divisible by 3.
  if (report.per_value_lineage()) {
    for (const auto& [key, lin] : *report.per_value_lineage()) {
      out += "\nlineage " + key.first + "|" + key.second;
      for (const auto& st : lin.stages) {
        out += " [" + std::to_string(static_cast<int>(st.transform.kind)) + " " +
               st.transform.text + " " + std::to_string(st.transform.count) + " " +
               std::to_string(st.transform.limit) + " " + st.output.value_or("<none>");
        for (const auto& c : st.collisions) out += " ~" + c;
        out += "]";
      }
    }
  }
  return out;
}

std::string drift_text(const std::vector<NamedColumn>& train, const std::vector<NamedColumn>& test,
                       unsigned seed) {
  auto a = qev_data::DataFrame::from_columns(train);
  auto b = qev_data::DataFrame::from_columns(test);
  // Index 0 is the DataFrame alternative. Anything else means the columns did not form a frame,
  // and the case prints "frame error" instead of drift output.
  if (a.index() != 0 || b.index() != 0) return "frame error";
  qev::DriftConfig cfg;
  // Every fourth seed lowers the KS warning, small-sample and entropy thresholds.
  if (seed % 4 == 0) {
    cfg.ks_d_warn = 0.01;
    cfg.small_sample_threshold = 5;
    cfg.entropy_min_distinct = 2;
  }
  qev::InductionRiskReport r =
      run_compare(std::get<qev_data::DataFrame>(a), std::get<qev_data::DataFrame>(b), cfg);
  std::string out = qev::emit_drift_json(r);
  // The findings in full, through the report writer.
  qev::VetraReport as_report = qev::VetraReport::make({}, r.findings, {}, {});
  out += "\n" + qev::emit_vetra_report_json(as_report);
  return out;
}

std::string causal_text(const std::vector<NamedColumn>& cols, unsigned seed) {
  qev::CausalConfig cfg;
  // Odd seeds run in observational-only mode.
  if (seed % 2) cfg.mode = qev::CausalMode::kObservationalOnly;
  std::optional<std::string> target;
  // The target rotates through the columns by seed; an empty frame gets no target.
  if (!cols.empty()) target = cols[seed % cols.size()].name;
  const qev::CausalGuardrailReport r =
      qev::causal_guardrail(cols, cfg, target, std::string("x causes y"), seed % 3 == 0);
  std::string out;
  // Each correlation, hint and warning goes on its own line, with doubles in hex and "-" when a
  // warning has no r.
  for (const auto& c : r.correlations) {
    out += "corr " + c.a + "|" + c.b + " " + hex(c.r) + " " + std::to_string(c.n) + "\n";
  }
  for (const auto& h : r.confounder_hints) {
    out += "hint " + h.candidate + "|" + h.partner + "|" + h.target + " " +
           hex(h.r_candidate_partner) + " " + hex(h.r_candidate_target) + "\n";
  }
  for (const auto& w : r.warnings) {
    out += "warn " + w.id().to_string() + " " +
           std::string(qev::causal_warning_kind_name(w.kind())) + " " + w.message() + " " +
           (w.r() ? hex(*w.r()) : "-") + "\n";
  }
  return out;
}

void emit(unsigned seed, const char* name, const std::string& text) {
  // The header pads the case number to three digits; for example, case 7 with 120 bytes gives
  // "007/engine_validate 120".
  std::printf("%03u/%s %zu\n", seed, name, text.size());
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qev_golden FRAMES_FILE\n");
    return 2;
  }
  if (argc > 2) g_threads = static_cast<unsigned>(std::stoul(argv[2]));
  std::ifstream in(argv[1], std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty buffer, no cases and exit
  // status 0.
  const std::string buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r{buf};
  // The case number doubles as the seed, so each case gets its own mix of options.
  for (unsigned seed = 0; !r.done(); ++seed) {
    std::vector<NamedColumn> train = read_frame(r);
    std::vector<NamedColumn> test = read_frame(r);
    const qev::ValidateOptions opts = options_for(train, seed);
    emit(seed, "engine_validate", validate_text(train, opts));
    std::vector<NamedColumn> cats = recoded(train);
    // seed + 1 flips the seed's parity, so the categorical run differs from the plain one in
    // options as well as in column kinds.
    emit(seed, "engine_validate_categorical", validate_text(cats, options_for(cats, seed + 1)));
    emit(seed, "engine_drift", drift_text(train, test, seed));
    // The test frame is recoded the same way, so both sides of the comparison get the same
    // treatment by column index.
    emit(seed, "engine_drift_categorical", drift_text(cats, recoded(test), seed + 1));
    emit(seed, "engine_causal", causal_text(train, seed));
  }
  return 0;
}
