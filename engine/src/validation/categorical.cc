/*
 * Runs eight text-quality detectors over each column's category count map, then builds a
 * cross-detector summary. add_column wraps the column in a TextColumn view and, for each detector
 * index, a Pass bound to that detector's own block in found_, so each detector's findings from all
 * columns stay together. finish must read found_ for the E9085 summaries before it moves the
 * blocks out, then returns the blocks in detector order followed by the summaries.
 * check_categorical_quality feeds the columns in frame order, using a Str column's value index
 * when one is given. The fold detectors share one grouping helper and one sample renderer.
 */
#include "validation/categorical.h"

#include <algorithm>

#include "record/numtext.h"
#include "run/control.h"
#include "text/text.h"
#include "validation/validation_internal.h"

namespace qev {

namespace {

using qev_data::NamedColumn;
using Findings = std::vector<ValidationFinding>;

// One text-like column with its count map.
struct TextColumn {
  // Both are references to the caller's arguments, so a TextColumn is only valid during the
  // add_column call that builds it.
  const std::string& name;
  const CategoryCounts& counts;
};

// Where a detector appends: the findings of its own block, plus what every
// detector shares.
struct Pass {
  uint64_t n_rows;
  // Points at one found_ block, so whatever a detector emits lands in its own block.
  Findings& out;

  // add_column runs no detector below min_rows (10), so n_rows is never zero here; for example, 3
  // rows out of 12 gives 0.25, and the clamp keeps double-counted totals at or below 1.0.
  double share(uint64_t count) const {
    return std::min(1.0, static_cast<double>(count) / static_cast<double>(n_rows));
  }

  void emit(const TextColumn& col, std::string code, Severity severity, std::string message,
            std::vector<FindingEvidence> evidence, std::vector<std::string> assumptions,
            std::vector<std::string> next_checks) {
    // Findings are tied to the column by name with no row position, and n_rows is passed along
    // with the evidence.
    out.push_back(ValidationFinding::make(std::move(code), severity, std::move(message), col.name,
                                          std::nullopt, std::move(evidence), n_rows,
                                          std::move(assumptions), std::move(next_checks)));
  }
};

// The separator goes only between parts: {"a","b"} with ", " appends "a, b", and an empty vector
// appends nothing.
void append_joined(std::string& out, const std::vector<std::string>& parts, std::string_view sep) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  append_joined(out, parts, sep);
  return out;
}

// ---- E9016 rare categories ------------------------------------------------

void detect_rare(Pass& pass, const TextColumn& col) {
  // Rare means a count below 5, and the finding needs at least 2 rare values; with {a:1, b:3,
  // c:40} both a and b are rare, rare_rows is 4, and the finding fires.
  const CategoricalThresholds& cfg = kCategoricalThresholds;
  const uint64_t d = col.counts.size();
  // A column with a single distinct value has nothing to compare, so it is skipped.
  if (d < 2) return;
  std::vector<std::pair<uint64_t, const std::string*>> rare;
  uint64_t rare_rows = 0;
  for (const auto& [value, n] : col.counts) {
    checkpoint(1);
    if (n < cfg.rare_count_threshold) {
      rare.emplace_back(n, &value);
      rare_rows += n;
    }
  }
  // r counts distinct rare values, while rare_rows counts the rows they cover.
  const uint64_t r = rare.size();
  if (r < cfg.min_rare_categories) return;
  // Stable sort keeps key order among equal counts.
  std::stable_sort(rare.begin(), rare.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The sample lists the five rarest values as value:count; because the map is walked in key
  // order, ties stay byte-wise ordered.
  std::string sample;
  for (size_t i = 0; i < std::min<size_t>(5, rare.size()); ++i) {
    if (i) sample.append(", ");
    sample += format("{}:{}", debug_quote(*rare[i].second), rare[i].first);
  }
  // The percentage is not clamped, unlike the rare_share ratio computed by pass.share.
  const double percent = static_cast<double>(rare_rows) / static_cast<double>(pass.n_rows) * 100.0;
  pass.emit(col, "E9016", Severity::kNotice,
            format("column `{}` has {} rare categories (count < {}) covering {} rows ({:.1}%)",
                   col.name, r, cfg.rare_count_threshold, rare_rows, percent),
            {FindingEvidence::Count("n_rare_categories", r),
             FindingEvidence::Count("total_rare_rows", rare_rows),
             FindingEvidence::Ratio("rare_share", pass.share(rare_rows)),
             FindingEvidence::Count("n_distinct", d),
             FindingEvidence::Sample("sample", std::move(sample))},
            {"rare categories destabilise embeddings and one-hot encoders",
             "a category with count 1 in the training split contributes a leaf seen exactly once"},
            {"consider grouping rare categories into an `__other__` bucket",
             "or treating long-tail categories as the column's missing-value sentinel"});
}

// ---- E9017 one-hot width --------------------------------------------------

void detect_one_hot_width(Pass& pass, const TextColumn& col) {
  const CategoricalThresholds& cfg = kCategoricalThresholds;
  const uint64_t d = col.counts.size();
  // More than 50 distinct values is required: 50 distinct values stays silent, 51 can fire.
  if (d <= cfg.one_hot_threshold) return;
  // The max guards a zero row count; for example, 60 distinct values in 1000 rows gives 0.06.
  const double ratio =
      static_cast<double>(d) / static_cast<double>(std::max<uint64_t>(pass.n_rows, 1));
  // When nearly every row is distinct (for example 960 of 1000 gives 0.96), this detector stays
  // silent.
  if (ratio >= 0.95) return;
  pass.emit(col, "E9017", Severity::kNotice,
            format("column `{}` has {} distinct values (> {} threshold); one-hot encoding may "
                   "produce sparse unstable features",
                   col.name, d, cfg.one_hot_threshold),
            {FindingEvidence::Count("n_distinct", d),
             FindingEvidence::Count("one_hot_threshold", cfg.one_hot_threshold),
             FindingEvidence::Ratio("cardinality_ratio", std::min(1.0, ratio))},
            {"this is an encoding-design hint, not an ID-leakage claim (see E9072 for the "
             "\xe2\x89\xa5"
             "0.95 case)",
             "the threshold is heuristic; raise it for legitimately wide categorical features"},
            {"consider target / mean encoding, hashing trick, or a small embedding",
             "if downstream is tree-based, ordinal-encoding with care may be fine"});
}

// ---- Fold groups: E9080, E9081, E9086 --------------------------------------

struct Member {
  // Points at a key of the column's count map, so a FoldGroups value is only usable while that map
  // lives.
  const std::string* value;
  uint64_t count;
};
using FoldGroups = std::map<std::string, std::vector<Member>>;

// Totals for one fold detector: how many groups qualified, the rows their members cover, and the
// rendered sample.
struct GroupSummary {
  uint64_t n_groups = 0;
  uint64_t rows = 0;
  std::string sample;
};

// Walks the qualifying groups in key order: counts all of them, renders the
// first three as "key"=>member|member|...
template <typename Qualifies, typename RenderMember>
GroupSummary summarize_groups(const FoldGroups& groups, Qualifies qualifies,
                              RenderMember render_member) {
  // Groups with one member never qualify, so a fold that changes nothing cannot produce a finding.
  GroupSummary s;
  for (const auto& [key, members] : groups) {
    checkpoint(members.size());
    if (members.size() < 2 || !qualifies(members)) continue;
    ++s.n_groups;
    // Rows are summed over every qualifying group, even those past the third that are not
    // rendered.
    for (const Member& m : members) s.rows += m.count;
    // Only the first three qualifying groups in key order appear in the sample, for example
    // key=>"Premium":3|"premium":5 rendered through debug_quote.
    if (s.n_groups > 3) continue;
    if (s.n_groups > 1) s.sample.append("; ");
    s.sample.append(debug_quote(key));
    s.sample.append("=>");
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) s.sample.push_back('|');
      s.sample.append(render_member(members[i]));
    }
  }
  return s;
}

template <typename Fold>
FoldGroups fold_groups(const CategoryCounts& counts, Fold fold) {
  // Values arrive in ascending byte order, so the members inside each group are in that order too.
  FoldGroups groups;
  for (const auto& [value, n] : counts) {
    checkpoint(1);
    // operator[] creates the group on its first value; values that fold to the same key share one
    // vector.
    groups[fold(value)].push_back(Member{&value, n});
  }
  return groups;
}

// Renders a member as its quoted value, a colon and its row count.
std::string render_plain_member(const Member& m) {
  return format("{}:{}", debug_quote(*m.value), m.count);
}

void detect_case_fold(Pass& pass, const TextColumn& col) {
  // With fewer than two distinct values no group can have two members.
  if (col.counts.size() < 2) return;
  const FoldGroups groups =
      fold_groups(col.counts, [](const std::string& v) { return fold_case(v); });
  // Every group with at least two members qualifies, so any pair of values that become equal after
  // fold_case is reported.
  GroupSummary s = summarize_groups(
      groups, [](const std::vector<Member>&) { return true; }, render_plain_member);
  if (s.n_groups == 0) return;
  pass.emit(col, "E9080", Severity::kWarning,
            format("column `{}` has {} case-fold collision group(s) covering {} rows; e.g. "
                   "\"Premium\"/\"premium\" treated as distinct",
                   col.name, s.n_groups, s.rows),
            {FindingEvidence::Count("n_collision_groups", s.n_groups),
             FindingEvidence::Count("rows_in_collisions", s.rows),
             FindingEvidence::Ratio("collision_row_share", pass.share(s.rows)),
             FindingEvidence::Sample("sample", std::move(s.sample))},
            {"case folding is full Unicode lower-casing of the whole string (special and "
             "final-sigma mappings included, no locale-specific rules)",
             "some columns intentionally distinguish case (e.g. product SKUs); Vetra surfaces a "
             "hint, not a verdict"},
            {"normalize case at ingest if the column is meant to be canonical",
             "or accept the distinction explicitly and document it"});
}

void detect_whitespace_punct(Pass& pass, const TextColumn& col) {
  if (col.counts.size() < 2) return;
  // The terminal punctuation set is ".,!?;:" from the fixed thresholds, and it is also reported as
  // evidence.
  const std::string_view terminal = kCategoricalThresholds.terminal_chars;
  FoldGroups groups;
  for (const auto& [value, n] : col.counts) {
    checkpoint(1);
    std::string key = normalize_whitespace_punct(value, terminal);
    // Values whose normalised key is empty join no group, so they cannot take part in any variant
    // group.
    if (key.empty()) continue;
    groups[std::move(key)].push_back(Member{&value, n});
  }
  // Groups whose members differ only by case are E9080's.
  auto qualifies = [](const std::vector<Member>& members) {
    // Comparing against the first member is enough, because if every member matched it, all
    // members would fold alike.
    const std::string first = fold_case(*members.front().value);
    for (size_t i = 1; i < members.size(); ++i) {
      if (fold_case(*members[i].value) != first) return true;
    }
    return false;
  };
  GroupSummary s = summarize_groups(groups, qualifies, render_plain_member);
  if (s.n_groups == 0) return;
  pass.emit(col, "E9081", Severity::kNotice,
            format("column `{}` has {} whitespace/punctuation variant group(s) covering {} rows; "
                   "e.g. \"USA\"/\"USA.\"/\" USA \"",
                   col.name, s.n_groups, s.rows),
            {FindingEvidence::Count("n_variant_groups", s.n_groups),
             FindingEvidence::Count("rows_in_variants", s.rows),
             FindingEvidence::Ratio("variant_row_share", pass.share(s.rows)),
             FindingEvidence::Sample("sample", std::move(s.sample)),
             FindingEvidence::Sample("terminal_chars", std::string(terminal))},
            {"the fold trims surrounding Unicode whitespace, strips trailing terminal "
             "punctuation, then lower-cases the rest",
             "this fires in addition to E9080 only when the lowercase forms also differ"},
            {"normalize whitespace + trailing punctuation at ingest",
             "or canonicalise via a controlled-vocabulary lookup"});
}

void detect_combining_marks(Pass& pass, const TextColumn& col) {
  if (col.counts.size() < 2) return;
  // Values that are equal once their combining marks are stripped fall into one group.
  const FoldGroups groups =
      fold_groups(col.counts, [](const std::string& v) { return strip_combining_marks(v); });
  // At least one member must carry a combining mark, so a group is reported only when some member
  // has one.
  auto qualifies = [](const std::vector<Member>& members) {
    return std::any_of(members.begin(), members.end(),
                       [](const Member& m) { return has_combining_mark(*m.value); });
  };
  // Each member is tagged NFD if it has a combining mark and NFC if it has none.
  auto render = [](const Member& m) {
    return format("{}({}):{}", debug_quote(*m.value), has_combining_mark(*m.value) ? "NFD" : "NFC",
                  m.count);
  };
  GroupSummary s = summarize_groups(groups, qualifies, render);
  if (s.n_groups == 0) return;
  pass.emit(col, "E9086", Severity::kWarning,
            format("column `{}` has {} NFC/NFD collision group(s) covering {} rows; the same "
                   "word is stored in multiple Unicode normalisation forms",
                   col.name, s.n_groups, s.rows),
            {FindingEvidence::Count("n_normalization_groups", s.n_groups),
             FindingEvidence::Count("rows_in_normalization", s.rows),
             FindingEvidence::Ratio("normalization_row_share", pass.share(s.rows)),
             FindingEvidence::Sample("sample", std::move(s.sample))},
            {"fold strips Unicode combining marks (U+0300-U+036F and related blocks)",
             "this is a crude approximation of NFD-then-discard, not a full Unicode normalisation",
             "false-positive rate is low because we require at least one member to carry a "
             "combining mark"},
            {"normalize the column to NFC at the source layer with a proper Unicode "
             "normalization routine before ingest",
             "or, failing that, convert the stored values to their NFC form before any "
             "downstream use"});
}

// ---- E9082 near-duplicates ------------------------------------------------

struct Pair {
  // a and b point into the count map, and a precedes b in key order because pairs are built with i
  // < j.
  const std::string* a;
  const std::string* b;
  uint64_t distance;
  uint64_t count_a, count_b;
};

void detect_near_duplicates(Pass& pass, const TextColumn& col) {
  const CategoricalThresholds& cfg = kCategoricalThresholds;
  const uint64_t d = col.counts.size();
  if (d < 2) return;
  // Above 200 distinct values the quadratic scan is skipped. The Info finding it emits still
  // carries code E9082, so summarize_channels counts it as a channel.
  if (d > cfg.max_categories_for_edit_distance) {
    pass.emit(col, "E9082", Severity::kInfo,
              format("column `{}` has {} distinct values, above the edit-distance scan cap ({}); "
                     "skipped",
                     col.name, d, cfg.max_categories_for_edit_distance),
              {FindingEvidence::Count("n_distinct", d),
               FindingEvidence::Count("scan_cap", cfg.max_categories_for_edit_distance)},
              {"edit-distance scan is O(N\xc2\xb2\xc2\xb7L); skipped to preserve responsiveness"},
              {"raise `max_categories_for_edit_distance` if you need this column scanned"});
    return;
  }
  // Each candidate's code points are decoded once, so the pair loop does not decode the same
  // string again for every pair.
  struct Candidate {
    const std::string* value;
    uint64_t count;
    std::u32string chars;
  };
  std::vector<Candidate> candidates;
  for (const auto& [value, n] : col.counts) {
    checkpoint(1);
    // Length is measured in characters, not bytes; values shorter than 4 characters are left out
    // of the scan.
    if (char_count(value) >= cfg.min_string_len) {
      candidates.push_back(Candidate{&value, n, utf8_decode(value)});
    }
  }
  if (candidates.size() < 2) return;
  const uint64_t bound = cfg.edit_distance_threshold;
  std::vector<Pair> pairs;
  uint64_t rows_in_pairs = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    checkpoint(candidates.size() - i);
    const Candidate& a = candidates[i];
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      const Candidate& b = candidates[j];
      const size_t la = a.chars.size(), lb = b.chars.size();
      // The edit distance is at least the difference in lengths, so "abcd" against "abcdefg" (a
      // difference of 3 with a bound of 2) cannot match and is skipped before the costly call.
      if ((la > lb ? la - lb : lb - la) > bound) continue;
      // Only pairs for which levenshtein_within returns a distance are recorded.
      if (auto dist = levenshtein_within(a.chars, b.chars, bound)) {
        pairs.push_back(Pair{a.value, b.value, *dist, a.count, b.count});
        // A value is added once per pair it belongs to, so rows_in_pairs can exceed n_rows; that
        // is why no share ratio is reported.
        rows_in_pairs += a.count + b.count;
      }
    }
  }
  if (pairs.empty()) return;
  const uint64_t n_pairs = pairs.size();
  // Sorting by distance and then by both strings makes the five-pair sample the same from run to
  // run.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.distance != y.distance) return x.distance < y.distance;
    if (*x.a != *y.a) return *x.a < *y.a;
    return *x.b < *y.b;
  });
  std::string sample;
  for (size_t i = 0; i < std::min<size_t>(5, pairs.size()); ++i) {
    if (i) sample.append("; ");
    sample += format("{}~{}(d={})", debug_quote(*pairs[i].a), debug_quote(*pairs[i].b),
                     pairs[i].distance);
  }
  pass.emit(col, "E9082", Severity::kWarning,
            format("column `{}` has {} near-duplicate category pair(s) within edit distance "
                   "\xe2\x89\xa4 {}",
                   col.name, n_pairs, bound),
            {FindingEvidence::Count("n_near_dup_pairs", n_pairs),
             FindingEvidence::Count("edit_distance_threshold", bound),
             FindingEvidence::Count("rows_in_pairs", rows_in_pairs),
             FindingEvidence::Sample("sample", std::move(sample))},
            {"Levenshtein distance is character-level; short strings produce noise (cap via "
             "min_string_len)",
             "high-d small-edit pairs may be legitimate (e.g. \"USA\" vs \"USB\" \xe2\x80\x94 "
             "different products)"},
            {"review pairs; consolidate via controlled vocabulary if they are semantic duplicates",
             "for typo-driven duplicates, normalize at ingest with a fuzzy-match lookup"});
}

// ---- E9083 mixed scripts --------------------------------------------------

void detect_mixed_scripts(Pass& pass, const TextColumn& col) {
  const CategoricalThresholds& cfg = kCategoricalThresholds;
  uint64_t n_mixed = 0, rows_in_mixed = 0;
  std::string sample;
  // The vector is cleared and reused for each value rather than rebuilt.
  std::vector<std::string_view> buckets;
  for (const auto& [value, n] : col.counts) {
    checkpoint(1);
    // Values shorter than 3 characters are skipped, since they have too few characters to judge
    // mixing.
    if (value.empty() || char_count(value) < cfg.mixed_script_min_len) continue;
    buckets.clear();
    size_t pos = 0;
    while (pos < value.size()) buckets.push_back(script_bucket(utf8_next(value, pos)));
    // Sorting and deduplicating leave one entry per distinct bucket, in byte order, which is also
    // the order the names are listed in.
    std::sort(buckets.begin(), buckets.end());
    buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
    // A string must use more than 1 distinct bucket to count as mixed.
    if (buckets.size() <= cfg.mixed_script_max_distinct) continue;
    ++n_mixed;
    rows_in_mixed += n;
    // Every mixed string adds to the totals, but only the first three are rendered, as
    // value(Nsc:[names]):count.
    if (n_mixed > 3) continue;
    if (n_mixed > 1) sample.append("; ");
    std::string names;
    for (size_t i = 0; i < buckets.size(); ++i) {
      if (i) names.push_back(',');
      names.append(buckets[i]);
    }
    sample += format("{}({}sc:[{}]):{}", debug_quote(value), buckets.size(), names, n);
  }
  if (n_mixed == 0) return;
  pass.emit(col, "E9083", Severity::kWarning,
            format("column `{}` has {} category string(s) mixing > {} Unicode script(s); "
                   "confusable-character risk",
                   col.name, n_mixed, cfg.mixed_script_max_distinct),
            {FindingEvidence::Count("n_mixed_strings", n_mixed),
             FindingEvidence::Count("rows_in_mixed", rows_in_mixed),
             FindingEvidence::Ratio("mixed_row_share", pass.share(rows_in_mixed)),
             FindingEvidence::Sample("sample", std::move(sample))},
            {"script buckets group ASCII as `latin`; Latin Extended / Greek / Cyrillic / CJK / "
             "etc. are separate buckets",
             "mixed script can be legitimate (multilingual data) or an attack vector (homoglyph "
             "spoofing)"},
            {"if multilingual is expected, raise mixed_script_max_distinct",
             "otherwise normalize to a canonical script at ingest"});
}

// ---- E9084 mojibake -------------------------------------------------------

void detect_mojibake(Pass& pass, const TextColumn& col) {
  const CategoricalThresholds& cfg = kCategoricalThresholds;
  uint64_t n_moji = 0, rows_in_mojibake = 0;
  std::string sample;
  for (const auto& [value, n] : col.counts) {
    checkpoint(1);
    const uint64_t sig = count_mojibake_signatures(value);
    // One signature is enough, so any value with a count_mojibake_signatures result of at least 1
    // is reported.
    if (sig < cfg.mojibake_min_signatures) continue;
    ++n_moji;
    rows_in_mojibake += n;
    // As with the other detectors, the sample shows at most three strings, each with its signature
    // count and rows.
    if (n_moji > 3) continue;
    if (n_moji > 1) sample.append("; ");
    sample += format("{}(sig={}):{}", debug_quote(value), sig, n);
  }
  if (n_moji == 0) return;
  pass.emit(col, "E9084", Severity::kNotice,
            format("column `{}` has {} category string(s) showing mojibake signatures (UTF-8 "
                   "decoded as Latin-1)",
                   col.name, n_moji),
            {FindingEvidence::Count("n_mojibake_strings", n_moji),
             FindingEvidence::Count("rows_in_mojibake", rows_in_mojibake),
             FindingEvidence::Ratio("mojibake_row_share", pass.share(rows_in_mojibake)),
             FindingEvidence::Sample("sample", std::move(sample))},
            {"signatures: \"\xc3\x83\"/\"\xc3\x82\"+ASCII (Latin-1 residue of UTF-8) and "
             "\"\xc3\xa2\xe2\x82\xac\"+ASCII (UTF-8 smart-quote residue)",
             "false-positives are possible on legitimate multilingual text containing these "
             "characters in context"},
            {"re-ingest from source with correct encoding (UTF-8 in, UTF-8 out)",
             "or run a one-pass decode-twice fix (`text.encode('latin-1').decode('utf-8')`)"});
}

// ---- E9085 summary --------------------------------------------------------

// The E9085 summaries of the findings `found` so far, in column-name order.
Findings summarize_channels(uint64_t n_rows, std::span<const Findings> found) {
  // Keyed by column name, so the summaries come out in column-name order whatever the frame order.
  std::map<std::string, std::vector<std::string>> channels;
  for (const Findings& block : found) {
    for (const ValidationFinding& f : block) {
      // Findings without a column name cannot be attributed to any column and are ignored.
      if (!f.column()) continue;
      if (f.code() == "E9080" || f.code() == "E9081" || f.code() == "E9082") {
        channels[*f.column()].push_back(f.code());
      }
    }
  }
  Findings summaries;
  for (auto& [column, codes] : channels) {
    std::sort(codes.begin(), codes.end());
    // Deduplication makes each code count once per column, so two E9082 findings under one name
    // still make one channel.
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    const uint64_t n_ch = codes.size();
    // At least 2 distinct channels are required: for example, E9080 and E9082 on one column gives
    // "E9080, E9082", while E9080 alone gives nothing.
    if (n_ch < kCategoricalThresholds.min_semantic_channels) continue;
    summaries.push_back(ValidationFinding::make(
        "E9085", Severity::kNotice,
        format("column `{}` has semantic-duplicate signals from {} channels: {}", column, n_ch,
               joined(codes, ", ")),
        column, std::nullopt,
        {FindingEvidence::Count("n_channels", n_ch),
         FindingEvidence::Sample("channels", joined(codes, ","))},
        n_rows,
        {"this finding is a *summary* of prior E9080/E9081/E9082 findings on this column",
         "the per-channel findings remain authoritative for exact counts and pairs"},
        {"multiple channels agreeing strongly suggests upstream normalization is required",
         "consider establishing a controlled vocabulary for this column"}));
  }
  return summaries;
}

}  // namespace

CategoricalPass::CategoricalPass(uint64_t n_rows) : n_rows_(n_rows) {}

void CategoricalPass::add_column(const std::string& name, const CategoryCounts& counts) {
  // Below 10 rows no detector runs, which also keeps every n_rows divisor in the detectors
  // non-zero.
  if (n_rows_ < kCategoricalThresholds.min_rows) return;
  using Detector = void (*)(Pass&, const TextColumn&);
  // The position in this array is the block index in found_ and so the order of blocks in finish's
  // output; the list must hold exactly kDetectorCount detectors, or the loop would call a null
  // entry.
  constexpr Detector kDetectors[kDetectorCount] = {
      detect_rare,
      detect_one_hot_width,
      detect_case_fold,
      detect_whitespace_punct,
      detect_near_duplicates,
      detect_mixed_scripts,
      detect_mojibake,
      detect_combining_marks,
  };
  const TextColumn col{name, counts};
  for (size_t d = 0; d < kDetectorCount; ++d) {
    // A fresh Pass per detector binds it to found_[d], so the detectors do not share output.
    Pass pass{n_rows_, found_[d]};
    kDetectors[d](pass, col);
  }
}

std::vector<ValidationFinding> CategoricalPass::finish() {
  if (n_rows_ < kCategoricalThresholds.min_rows) return {};
  // The summaries must be built while found_ still holds the findings, because the loop below
  // moves them out.
  Findings summaries = summarize_channels(n_rows_, found_);
  Findings out;
  for (Findings& block : found_) {
    for (ValidationFinding& f : block) out.push_back(std::move(f));
    // Each block is left empty, so a later finish with no new columns returns nothing.
    block.clear();
  }
  for (ValidationFinding& f : summaries) out.push_back(std::move(f));
  return out;
}

std::vector<ValidationFinding> detect_all_categorical_quality(
    std::span<const NamedColumn> columns, std::span<const StrIndex* const> str_indexes) {
  // Built once with default settings and reused by every call.
  static const ValidationConfig kDefaults;
  validation_detail::DriverContext ctx{
      columns, kDefaults, columns.empty() ? 0 : qev_data::column_len(columns.front().column)};
  ctx.str_indexes = str_indexes;
  std::vector<ValidationFinding> out;
  validation_detail::check_categorical_quality(ctx, out);
  return out;
}

void validation_detail::check_categorical_quality(const DriverContext& ctx, Findings& out) {
  // Same row gate as CategoricalPass, checked here so no pass is built for short frames.
  if (ctx.n_rows < kCategoricalThresholds.min_rows) return;
  // One column's count map at a time.
  CategoricalPass pass(ctx.n_rows);
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& c = ctx.columns[i];
    // Null when no index is given for column i; in that case the rows are counted directly.
    const StrIndex* index = ctx.str_index(i);
    // An index is used only for Str columns; for any other kind it is ignored.
    if (index && std::holds_alternative<qev_data::Str>(c.column)) {
      pass.add_column(c.name, category_counts(*index));
    } else if (auto counts = category_counts(c.column)) {
      pass.add_column(c.name, *counts);
    }
  }
  for (ValidationFinding& f : pass.finish()) out.push_back(std::move(f));
}

}  // namespace qev
