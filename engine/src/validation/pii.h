// Personal-data detection over the Str columns of a frame: values shaped like
// e-mail addresses (E9090), phone numbers (E9091), US social security numbers
// (E9092) and API keys (E9093), reported when a kind reaches kPiiMinShare of
// the rows. Shape tests only; matched values are quoted in full in the
// samples. Pure; never fails; findings column by column, kinds in that order.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"
#include "record/report.h"
#include "stats/str_index.h"

namespace qev {

// Frames with fewer rows are not scanned.
inline constexpr uint64_t kPiiMinRows = 10;
// Share of a column's rows one kind must reach to be reported.
inline constexpr double kPiiMinShare = 0.1;
// The API-key recogniser's length and entropy floors.
inline constexpr uint64_t kApiKeyMinLen = 24;
inline constexpr double kApiKeyMinEntropy = 3.5;

// local@domain: one at sign; local of ASCII letters, digits and . _ + -;
// domain of two or more non-empty labels of letters, digits and -, the last
// at least two ASCII letters.
bool is_email_like(std::string_view v);
// After trimming Unicode whitespace: optional leading +, then digits and the
// separators space ( ) - . only; with + 8 to 15 digits and at most 5
// separators, without it exactly 10 digits and at most 4 separators.
bool is_phone_like(std::string_view v);
// Exactly NNN-NN-NNNN, nothing around it.
bool is_ssn_like(std::string_view v);
// At least `min_len` characters of ASCII letters, digits, _ and -, with
// Shannon entropy of at least `min_entropy` bits per character.
bool is_api_key_like(std::string_view v, uint64_t min_len = kApiKeyMinLen,
                     double min_entropy = kApiKeyMinEntropy);
// Shannon entropy in bits per character; terms summed in ascending code-point
// order with Kahan compensation, so comparisons against a threshold are exact
// and reproducible.
double shannon_entropy_bits(std::string_view v);

// One finding of a kind: message, share, the first three matching values of
// `matches` (byte order) with their row counts, and the kind's texts.
ValidationFinding emit_pii_finding(std::string code, Severity severity, std::string_view kind,
                                   const std::string& column, uint64_t hits, uint64_t n_rows,
                                   const std::map<std::string_view, uint64_t>& matches,
                                   std::vector<std::string> assumptions,
                                   std::vector<std::string> suggested_next_checks);

// E9090..E9093 as reported for one Str column from its distinct values with
// their row counts (each value once, any order), in that kind order; nothing
// below kPiiMinRows rows.
void pii_findings(const std::string& column,
                  std::span<const std::pair<std::string_view, uint64_t>> distinct, uint64_t n_rows,
                  std::vector<ValidationFinding>& out);

// Per Str column in frame order, E9090..E9093 as reported. Each column's
// distinct values come from its value index where one is given
// (`str_indexes[i]` for column i; null or absent to count the rows); the
// result is the same either way. Nothing below kPiiMinRows rows.
std::vector<ValidationFinding> detect_all_pii(std::span<const qev_data::NamedColumn> columns,
                                              std::span<const StrIndex* const> str_indexes = {});

}  // namespace qev
