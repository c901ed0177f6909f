// Canonical byte encoding of one cell. Two cells are equal for duplicate-row
// and key checks exactly when their encodings are equal. Each encoding is a
// tag byte followed by a payload:
//   Int 'i' / DateTime 'd'   the 64-bit value, 8 bytes little-endian
//   Float 'f'                the IEEE bits, 8 bytes little-endian; every NaN
//                            as all 64 bits set (one NaN), -0.0 != +0.0
//   Str 's'                  byte length (8 bytes little-endian), the bytes
//   Bool 'b'                 one byte, 1 or 0
//   Categorical / CategoricalAdaptive 'c'
//                            the row's level text as for Str; a code without
//                            a level (or outside the dictionary) is length 0
// A Categorical and a CategoricalAdaptive cell with the same text encode
// alike; an Int and a DateTime cell with the same number do not.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "column.h"

namespace qev {

// The Float payload before byte order: NaN canonicalised to all ones.
inline uint64_t canonical_float_bits(double v) {
  return std::isnan(v) ? ~uint64_t{0} : std::bit_cast<uint64_t>(v);
}

// Appends the encoding of cell `row` of `column`; `row` must be in range.
void cell_bytes(const qev_data::Column& column, size_t row, std::string& buffer);

}  // namespace qev
