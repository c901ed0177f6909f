/*
 * Appends the canonical encoding of one cell to a caller's buffer. std::visit picks the column
 * kind, and the helpers then write a tag byte and a payload.
 */
#include "stats/cell_bytes.h"

#include <type_traits>
#include <variant>

namespace qev {
namespace {

void put_u64(std::string& out, uint64_t v) {
  // Byte order is little-endian whatever the host; for example, 0x0102 gives 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view s) {
  // The length prefix keeps the pair ("ab", "c") encoded apart from ("a", "bc").
  put_u64(out, s.size());
  out.append(s);
}

}  // namespace

void cell_bytes(const qev_data::Column& column, size_t row, std::string& buffer) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, qev_data::Int>) {
          buffer.push_back('i');
          put_u64(buffer, static_cast<uint64_t>(c.values[row]));
        } else if constexpr (std::is_same_v<T, qev_data::Float>) {
          buffer.push_back('f');
          put_u64(buffer, canonical_float_bits(c.values[row]));
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          buffer.push_back('s');
          put_text(buffer, c[row]);
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          buffer.push_back('b');
          buffer.push_back(c.values[row] ? 1 : 0);
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          buffer.push_back('c');
          put_text(buffer, c.row_bytes(row));
        } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
          buffer.push_back('c');
          put_text(buffer, c.dict().row_bytes(row));
        } else {
          // A column kind with no branch above fails to compile here instead of getting an
          // encoding.
          static_assert(std::is_same_v<T, qev_data::DateTime>);
          buffer.push_back('d');
          put_u64(buffer, static_cast<uint64_t>(c.values[row]));
        }
      },
      column);
}

}  // namespace qev
