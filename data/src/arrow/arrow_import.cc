/*
 * Imports an Arrow table, handed over either as a C stream or as one struct array with its schema,
 * into named engine columns, together with per-column lists of null rows and the original format
 * strings. The schema is read first into one Field per child, which either fixes the kind and
 * storage or rejects the type with a cast hint. Each batch is then checked and fed, in batch
 * order, to one ColumnBuilder per kept field in blocks of 65536 rows. Builders widen numbers to
 * double or int64, copy strings after a UTF-8 check, merge dictionaries across batches into shared
 * codes, and borrow a lone batch's null-free float64 and int64 rows instead of copying them. The
 * owner classes release each received struct once on any path, and each earlier batch is released
 * after the next one is read.
 */
#include "arrow/arrow_import.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "arrow/utf8.h"
#include "huge_pages.h"

namespace qev_data::arrow {

namespace {

// ---- ownership ------------------------------------------------------------------

// Each releases what it holds once, when it goes out of scope, whatever path
// the import took.
class SchemaOwner {
 public:
  // Takes the pointer as given; the destructor leaves a null pointer, or a schema already
  // released, alone.
  explicit SchemaOwner(ArrowSchema* s) : s_(s) {}
  ~SchemaOwner() {
    if (s_ != nullptr && s_->release != nullptr) s_->release(s_);
  }
  SchemaOwner(const SchemaOwner&) = delete;
  SchemaOwner& operator=(const SchemaOwner&) = delete;

 private:
  ArrowSchema* s_;
};

class ArrayOwner {
 public:
  // A zeroed array has a null release, so destroying an empty owner does nothing.
  ArrayOwner() { std::memset(&a_, 0, sizeof a_); }
  // Takes the array over (the source is marked released, as the format's
  // move semantics require).
  explicit ArrayOwner(ArrowArray* src) {
    std::memcpy(&a_, src, sizeof a_);
    src->release = nullptr;
  }
  ~ArrayOwner() {
    if (a_.release != nullptr) a_.release(&a_);
  }
  ArrayOwner(ArrayOwner&& o) noexcept {
    std::memcpy(&a_, &o.a_, sizeof a_);
    // The moved-from owner no longer releases, so only the new owner releases the array.
    o.a_.release = nullptr;
  }
  ArrayOwner(const ArrayOwner&) = delete;
  ArrayOwner& operator=(const ArrayOwner&) = delete;
  ArrayOwner& operator=(ArrayOwner&&) = delete;
  ArrowArray* get() { return &a_; }
  const ArrowArray* get() const { return &a_; }
  // Releases the array now rather than at the end of the scope.
  void release() {
    if (a_.release != nullptr) a_.release(&a_);
    // Clearing release makes the later destructor, and any repeated call here, do nothing.
    a_.release = nullptr;
  }

 private:
  ArrowArray a_;
};

class StreamOwner {
 public:
  // Releases the stream on scope exit, including after a failed get_schema or get_next.
  explicit StreamOwner(ArrowArrayStream* s) : s_(s) {}
  ~StreamOwner() {
    if (s_ != nullptr && s_->release != nullptr) s_->release(s_);
  }
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;

 private:
  ArrowArrayStream* s_;
};

// ---- errors -----------------------------------------------------------------------

ImportError invalid(std::string message) {
  // kInvalidData marks malformed structures, as opposed to kUnsupportedType for well-formed types
  // the engine does not read.
  return ImportError{ImportErrorKind::kInvalidData, std::move(message)};
}

std::string quoted(std::string_view name) { return "column `" + std::string(name) + "`"; }

// Largest length or offset accepted: far beyond any real table, small enough
// that element counts times 16 bytes cannot overflow.
constexpr int64_t kMaxLength = int64_t{1} << 56;

// ---- field types --------------------------------------------------------------------

enum class Kind : uint8_t { kFloat, kInt, kBool, kStr, kDictionary, kDateTime, kNull, kSkip };
// Layout of a string array: 32-bit offsets ("u"), 64-bit offsets ("U") or 16-byte views ("vu"), as
// string_layout maps them.
enum class StrLayout : uint8_t { kOffsets32, kOffsets64, kView };

// What read_field decides for one child: kind picks the ColumnBuilder path, prim the storage of
// numeric, date-time and dictionary-index data, and str the string layout. kSkip marks a child
// left out by only_fields; it keeps its position, so field indices still match the batch's
// children.
struct Field {
  std::string name;
  std::string format;
  Kind kind = Kind::kNull;
  char prim = 0;                          // storage of numeric kinds: the primitive format letter
  StrLayout str = StrLayout::kOffsets32;  // kStr, and kDictionary's values
  bool categorical = false;               // kDictionary read as the Categorical kind
};

std::optional<StrLayout> string_layout(std::string_view f) {
  if (f == "u") return StrLayout::kOffsets32;
  if (f == "U") return StrLayout::kOffsets64;
  if (f == "vu") return StrLayout::kView;
  return std::nullopt;
}

// True for the eight integer format letters, the only dictionary index types accepted; "l" passes,
// while "ll" fails on its size.
bool is_index_type(std::string_view f) {
  return f.size() == 1 && std::string_view("cCsSiIlL").find(f[0]) != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// What to cast an unsupported type to.
std::string cast_hint(std::string_view f) {
  // Checked in order and the first match wins; a format that matches none gets the generic list of
  // supported types.
  if (starts_with(f, "d:")) return "float64 (or to utf8 to keep every digit)";
  if (f == "z" || f == "Z" || f == "vz" || starts_with(f, "w:")) {
    return "utf8 (string) if it holds text";
  }
  if (starts_with(f, "tt")) return "int64 (time since midnight in its unit) or to a timestamp";
  if (starts_with(f, "ti")) return "a duration";
  if (starts_with(f, "+l") || starts_with(f, "+L") || starts_with(f, "+w") ||
      starts_with(f, "+v")) {
    return "utf8 (e.g. as JSON text), or explode it into rows";
  }
  if (f == "+s") return "separate columns (unnest the struct)";
  if (f == "+m") return "utf8 (e.g. as JSON text)";
  if (starts_with(f, "+u")) return "one of its member types";
  if (f == "+r") return "its value type (decode the run-end encoding)";
  return "float64, int64, bool, utf8 or a timestamp";
}

// `shown` is the format as given, or the dictionary<index,value> form for a dictionary field.
ImportError unsupported(std::string_view name, std::string_view shown, std::string hint) {
  return ImportError{
      ImportErrorKind::kUnsupportedType,
      quoted(name) + ": unsupported Arrow type " + std::string(shown) + ": cast it to " + hint};
}

// Value of key `key` in the field metadata, when present. The encoding is an
// int32 pair count, then per pair an int32 length and the key bytes, an int32
// length and the value bytes. A malformed block is reported as an error.
// The block carries no size of its own; lengths are bounded by the sane
// maximum below so a garbage count cannot walk far.
std::optional<std::string> metadata_value(const char* metadata, std::string_view key,
                                          std::string* error) {
  // No metadata means no value, and *error is left untouched.
  if (metadata == nullptr) return std::nullopt;
  constexpr int32_t kMaxItem = 1 << 24;
  // Reads through memcpy because the block carries no alignment guarantee.
  auto read_i32 = [](const char*& p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  const char* p = metadata;
  const int32_t n = read_i32(p);
  // The kMaxItem bound of 2^24 applies to the pair count and to each key and value length.
  if (n < 0 || n > kMaxItem) {
    *error = "field metadata holds a pair count of " + std::to_string(n);
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t key_len = read_i32(p);
    if (key_len < 0 || key_len > kMaxItem) {
      *error = "field metadata holds a key length of " + std::to_string(key_len);
      return std::nullopt;
    }
    std::string_view k(p, static_cast<size_t>(key_len));
    p += key_len;
    const int32_t value_len = read_i32(p);
    if (value_len < 0 || value_len > kMaxItem) {
      *error = "field metadata holds a value length of " + std::to_string(value_len);
      return std::nullopt;
    }
    // Only the first matching pair is kept; later pairs are still stepped over, so the rest of the
    // block is checked too.
    if (k == key && !found) found = std::string(p, static_cast<size_t>(value_len));
    p += value_len;
  }
  return found;
}

// The field of a struct child schema, or the error that stops the import.
std::variant<Field, ImportError> read_field(const ArrowSchema* s, int64_t index) {
  // A null child, a released child or one without a format stops the import, and the message
  // carries the field's index.
  if (s == nullptr || s->release == nullptr || s->format == nullptr) {
    return invalid("invalid Arrow schema: field " + std::to_string(index) +
                   " is missing or released");
  }
  Field field;
  // A null name becomes the empty string, which passes the UTF-8 check.
  field.name = s->name != nullptr ? s->name : "";
  if (!valid_utf8(field.name.data(), field.name.size())) {
    return invalid("invalid Arrow schema: the name of field " + std::to_string(index) +
                   " is not UTF-8");
  }
  field.format = s->format;
  const std::string_view f = field.format;

  // A dictionary-encoded field is decided from its index format and its value schema; the branches
  // below read only the field's own format.
  if (s->dictionary != nullptr) {
    const ArrowSchema* d = s->dictionary;
    if (d->release == nullptr || d->format == nullptr) {
      return invalid("invalid Arrow schema: " + quoted(field.name) +
                     " has a released dictionary schema");
    }
    const std::string shown = "dictionary<" + field.format + "," + d->format + ">";
    if (!is_index_type(f)) return invalid(quoted(field.name) + ": invalid index type " + shown);
    std::optional<StrLayout> values = string_layout(d->format);
    if (!values) {
      return unsupported(field.name, shown, "its value type (decode the dictionary)");
    }
    std::string error;
    // Only dictionary fields read metadata; a malformed block is an error even when the key was
    // already found before the fault.
    std::optional<std::string> kind = metadata_value(s->metadata, "qev.kind", &error);
    if (!error.empty()) return invalid(quoted(field.name) + ": " + error);
    field.kind = Kind::kDictionary;
    field.prim = f[0];
    field.str = *values;
    // Any other qev.kind value, or none at all, gives the byte-dictionary form built by
    // finish_dictionary.
    field.categorical = kind && *kind == "Categorical";
    return field;
  }

  // Single letters cover null, bool, the eight integers, the three floats and both offset string
  // layouts; any other single letter falls through to the unsupported path.
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n':
        field.kind = Kind::kNull;
        return field;
      case 'b':
        field.kind = Kind::kBool;
        return field;
      case 'c':
      case 'C':
      case 's':
      case 'S':
      case 'i':
      case 'I':
      case 'l':
      case 'L':
        field.kind = Kind::kInt;
        field.prim = f[0];
        return field;
      case 'e':
      case 'f':
      case 'g':
        field.kind = Kind::kFloat;
        field.prim = f[0];
        return field;
      case 'u':
      case 'U':
        field.kind = Kind::kStr;
        // string_layout knows both "u" and "U", so this optional is never empty here.
        field.str = *string_layout(f);
        return field;
      default:
        break;
    }
  }
  if (f == "vu") {
    field.kind = Kind::kStr;
    field.str = StrLayout::kView;
    return field;
  }
  // Time units are s, m, u and n; a timestamp such as "tsu:UTC" has unit u and a time zone after
  // the colon, which may be empty, as in "tsn:".
  auto unit = [](char c) { return c == 's' || c == 'm' || c == 'u' || c == 'n'; };
  if (f == "tdD" || f == "tdm" || (f.size() == 3 && starts_with(f, "tD") && unit(f[2])) ||
      (f.size() >= 4 && starts_with(f, "ts") && unit(f[2]) && f[3] == ':')) {
    field.kind = Kind::kDateTime;
    // Only "tdD" stores 32-bit values, hence prim 'i'; the other accepted date-time formats store
    // 64-bit values, prim 'l'.
    field.prim = f == "tdD" ? 'i' : 'l';
    return field;
  }
  return unsupported(field.name, f, cast_hint(f));
}

std::variant<std::vector<Field>, ImportError> read_struct_schema(
    const ArrowSchema* s, const std::optional<std::vector<std::string>>& only) {
  if (s == nullptr || s->release == nullptr) {
    return invalid("invalid Arrow schema: missing or already released");
  }
  // A single column arrives with its own format, which is why the message asks for a whole table.
  if (s->format == nullptr || std::string_view(s->format) != "+s") {
    return ImportError{ImportErrorKind::kUnsupportedType,
                       "a table must be an Arrow struct of columns (format +s), got format " +
                           std::string(s->format ? s->format : "(none)") +
                           ": pass a table or record batch, not a single column"};
  }
  // kMaxLength (2^56) bounds the child count before reserve sizes the vector from it.
  if (s->n_children < 0 || s->n_children > kMaxLength ||
      (s->n_children > 0 && s->children == nullptr)) {
    return invalid("invalid Arrow schema: " + std::to_string(s->n_children) + " children");
  }
  std::vector<Field> fields;
  fields.reserve(static_cast<size_t>(s->n_children));
  for (int64_t i = 0; i < s->n_children; ++i) {
    const ArrowSchema* c = s->children[i];
    // Children missing from only_fields become kSkip without their type being read, so an
    // unsupported column can be skipped. A null child, or one with a null name, is never skipped
    // and fails in read_field.
    if (only && c != nullptr && c->name != nullptr &&
        std::find(only->begin(), only->end(), std::string_view(c->name)) == only->end()) {
      Field skipped;
      skipped.kind = Kind::kSkip;
      fields.push_back(std::move(skipped));
      continue;
    }
    auto field = read_field(c, i);
    if (auto* e = std::get_if<ImportError>(&field)) return std::move(*e);
    fields.push_back(std::move(std::get<Field>(field)));
  }
  return fields;
}

// ---- array access ------------------------------------------------------------------

struct Bits {
  const uint8_t* data = nullptr;
  int64_t offset = 0;
  // Bit j lives in byte j >> 3, lowest bit first: with offset 8 and i = 2, j = 10 reads bit 2 of
  // byte 1.
  bool get(int64_t i) const {
    const int64_t j = offset + i;
    return (data[j >> 3] >> (j & 7)) & 1;
  }
};

// Validity of the rows of one column in one batch: its own bitmap and the
// batch's (a null struct row makes every field null).
struct Validity {
  Bits own;
  Bits parent;
  // any() false means every row is valid, which lets callers skip their per-row checks.
  bool any() const { return own.data != nullptr || parent.data != nullptr; }
  bool valid(int64_t i) const {
    return (own.data == nullptr || own.get(i)) && (parent.data == nullptr || parent.get(i));
  }
};

bool aligned(const void* p, size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

// Checks the fields every array shares, and that `needed` logical elements
// starting at element `from` exist. Returns an empty string when sound.
std::string check_array_header(const ArrowArray* a, int64_t from, int64_t needed) {
  // The 2^56 bound on length and offset keeps from + needed, and element counts times 16 bytes,
  // within int64.
  if (a == nullptr || a->release == nullptr) return "array is missing or already released";
  if (a->length < 0 || a->length > kMaxLength || a->offset < 0 || a->offset > kMaxLength) {
    return "length " + std::to_string(a->length) + " / offset " + std::to_string(a->offset) +
           " out of range";
  }
  // -1 is the format's unknown null count; anything below it, or above the length, is malformed.
  if (a->null_count < -1 || a->null_count > a->length) {
    return "null_count " + std::to_string(a->null_count) + " out of range";
  }
  if (a->n_buffers < 0 || a->n_buffers > kMaxLength ||
      (a->n_buffers > 0 && a->buffers == nullptr)) {
    return "buffers missing";
  }
  // `from` counts the array's logical rows, before its own offset is added; from = 65536 with
  // needed = 65536 requires length >= 131072.
  if (from + needed > a->length) {
    return "length " + std::to_string(a->length) + " shorter than the " +
           std::to_string(from + needed) + " rows the table needs";
  }
  return {};
}

// Validity bitmap of `a` seen from the table's row 0 at element `from`.
std::string read_validity(const ArrowArray* a, int64_t from, Bits* out) {
  *out = Bits{};
  // With a null_count of 0, or no buffers, no bitmap is read even if one is present; -1 together
  // with a bitmap uses the bitmap.
  if (a->null_count == 0 || a->n_buffers < 1) return {};
  if (a->buffers[0] == nullptr) {
    if (a->null_count > 0)
      return "null_count is " + std::to_string(a->null_count) +
             " but the validity bitmap is missing";
    return {};
  }
  *out = Bits{static_cast<const uint8_t*>(a->buffers[0]), a->offset + from};
  return {};
}

// Calls `fn.template operator()<T>()` with T the C type of the integer
// format character `prim` (c C s S i I l L).
template <typename Fn>
decltype(auto) with_int_type(char prim, Fn&& fn) {
  // Any letter outside the first seven is read as uint64, so callers pass only the eight integer
  // letters.
  switch (prim) {
    case 'c':
      return fn.template operator()<int8_t>();
    case 'C':
      return fn.template operator()<uint8_t>();
    case 's':
      return fn.template operator()<int16_t>();
    case 'S':
      return fn.template operator()<uint16_t>();
    case 'i':
      return fn.template operator()<int32_t>();
    case 'I':
      return fn.template operator()<uint32_t>();
    case 'l':
      return fn.template operator()<int64_t>();
    default:
      return fn.template operator()<uint64_t>();
  }
}

// A data buffer of element type T, present and aligned unless nothing is read.
template <typename T>
std::string typed_buffer(const ArrowArray* a, int64_t index, int64_t n, const T** out) {
  // The pointer is stored before the checks, so with n == 0 a null or misaligned buffer is kept
  // but never read.
  const void* p = a->buffers[index];
  *out = static_cast<const T*>(p);
  if (n == 0) return {};
  if (p == nullptr) return "buffer " + std::to_string(index) + " missing";
  if (!aligned(p, alignof(T))) return "buffer " + std::to_string(index) + " not aligned";
  return {};
}

// Strings of one array, rows [start, start + n) of its buffers.
struct StringView {
  StrLayout layout = StrLayout::kOffsets32;
  const int32_t* off32 = nullptr;
  const int64_t* off64 = nullptr;
  const uint8_t* views = nullptr;  // 16 bytes per row
  const char* data = nullptr;
  const char* const* variadic = nullptr;
  const int64_t* sizes = nullptr;
  int64_t n_variadic = 0;
  int64_t start = 0;
  int64_t n = 0;

  // Offsets are indexed from `start`, the array's own offset plus the block's first row, so
  // offset(0) and offset(n) bound the block's bytes.
  int64_t offset(int64_t i) const {
    return layout == StrLayout::kOffsets32 ? off32[start + i] : off64[start + i];
  }
  std::string_view at(int64_t i) const {
    if (layout != StrLayout::kView) {
      const int64_t b = offset(i);
      const int64_t len = offset(i + 1) - b;
      if (len == 0) return {};  // the data buffer may be absent
      return std::string_view(data + b, static_cast<size_t>(len));
    }
    // Each view is 16 bytes: a 4-byte length, then up to 12 bytes of inline text from byte 4;
    // longer strings instead hold a data-buffer index at byte 8 and an offset into that buffer at
    // byte 12.
    const uint8_t* v = views + 16 * (start + i);
    int32_t len;
    std::memcpy(&len, v, 4);
    if (len <= 12) return std::string_view(reinterpret_cast<const char*>(v + 4), len);
    int32_t buf;
    int32_t at;
    std::memcpy(&buf, v + 8, 4);
    std::memcpy(&at, v + 12, 4);
    return std::string_view(variadic[buf] + at, static_cast<size_t>(len));
  }
};

// Sets up `out` for rows [start, start + n) of string array `a` and checks
// every offset (all rows) or view (valid rows) against the buffers it names.
std::string read_strings(const ArrowArray* a, StrLayout layout, int64_t start, int64_t n,
                         const Validity& validity, uint64_t first_row, StringView* out) {
  *out = StringView{};
  out->layout = layout;
  out->start = start;
  out->n = n;
  if (layout != StrLayout::kView) {
    // Offset layouts need exactly three buffers: validity, offsets and data.
    if (a->n_buffers != 3) return "string array with " + std::to_string(a->n_buffers) + " buffers";
    // An empty block without an offsets buffer is accepted with no pointers set.
    if (n == 0 && a->buffers[1] == nullptr) return {};
    int64_t first = 0;
    int64_t last = 0;
    if (layout == StrLayout::kOffsets32) {
      // n rows need n + 1 offsets. All of them are checked, null rows included, because offsets
      // must never decrease.
      std::string e = typed_buffer(a, 1, n + 1, &out->off32);
      if (!e.empty()) return e;
      const int32_t* o = out->off32 + start;
      for (int64_t i = 0; i < n; ++i) {
        if (o[i + 1] < o[i])
          return "string offsets decrease at row " +
                 std::to_string(first_row + static_cast<uint64_t>(i));
      }
      // Only the first and last offsets bound the data read; offsets 0, 3, 3, 5 for three rows
      // span 5 bytes, with the middle row empty.
      first = o[0];
      last = o[n];
    } else {
      std::string e = typed_buffer(a, 1, n + 1, &out->off64);
      if (!e.empty()) return e;
      const int64_t* o = out->off64 + start;
      for (int64_t i = 0; i < n; ++i) {
        if (o[i + 1] < o[i])
          return "string offsets decrease at row " +
                 std::to_string(first_row + static_cast<uint64_t>(i));
      }
      first = o[0];
      last = o[n];
    }
    if (first < 0) return "negative string offset";
    // The data buffer is required only when some row is non-empty.
    if (last > first && a->buffers[2] == nullptr) return "string data buffer missing";
    if (last - first > kMaxLength) return "string data larger than any buffer";
    out->data = static_cast<const char*>(a->buffers[2]);
    return {};
  }
  if (a->n_buffers < 3)
    return "string view array with " + std::to_string(a->n_buffers) + " buffers";
  // A view array's buffers are validity, views, the variadic data buffers, and finally one buffer
  // of int64 sizes, one per data buffer; 5 buffers therefore mean 2 data buffers.
  out->n_variadic = a->n_buffers - 3;
  out->variadic = reinterpret_cast<const char* const*>(a->buffers + 2);
  std::string e = typed_buffer(a, a->n_buffers - 1, out->n_variadic, &out->sizes);
  if (!e.empty()) return e;
  // The sizes buffer is checked even for an empty block.
  if (n == 0) return {};
  if (a->buffers[1] == nullptr) return "string views buffer missing";
  out->views = static_cast<const uint8_t*>(a->buffers[1]);
  for (int64_t i = 0; i < n; ++i) {
    // Null rows may hold any view bytes, so only valid rows are checked.
    if (!validity.valid(i)) continue;
    const uint8_t* v = out->views + 16 * (start + i);
    int32_t len;
    std::memcpy(&len, v, 4);
    if (len < 0)
      return "negative string view length at row " +
             std::to_string(first_row + static_cast<uint64_t>(i));
    if (len <= 12) continue;
    int32_t buf;
    int32_t at;
    std::memcpy(&buf, v + 8, 4);
    std::memcpy(&at, v + 12, 4);
    if (buf < 0 || buf >= out->n_variadic || out->variadic[buf] == nullptr) {
      return "string view at row " + std::to_string(first_row + static_cast<uint64_t>(i)) +
             " names data buffer " + std::to_string(buf) + " of " + std::to_string(out->n_variadic);
    }
    // The int64 sum keeps at + len from overflowing int32 before it is compared with the buffer's
    // size.
    if (at < 0 || int64_t{at} + len > out->sizes[buf]) {
      return "string view at row " + std::to_string(first_row + static_cast<uint64_t>(i)) +
             " reaches past its data buffer";
    }
  }
  return {};
}

// ---- column builders -------------------------------------------------------------------

constexpr uint32_t kNullCode = std::numeric_limits<uint32_t>::max();

// Decodes a half-precision float. Exponent 0 is subnormal, the mantissa times 2^-24; exponent 31
// is infinity or NaN; otherwise the hidden 1024 is added. For 0x3C00, exponent 15 and mantissa 0
// give 1024 x 2^-10 = 1.0.
double half_to_double(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0) {
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa != 0 ? std::numeric_limits<double>::quiet_NaN()
                      : std::numeric_limits<double>::infinity();
  } else {
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// Everything gathered for one column across the batches.
class ColumnBuilder {
 public:
  // Fixed-width kinds reserve every row of the table up front, and the reserved float or int block
  // is passed to advise_huge_pages. Str is sized later through reserve_strings, and dictionary
  // levels grow per batch.
  ColumnBuilder(const Field& field, uint64_t total_rows) : field_(field) {
    const size_t n = static_cast<size_t>(total_rows);
    switch (field.kind) {
      case Kind::kFloat:
      case Kind::kNull:
        floats_.reserve(n);
        advise_huge_pages(floats_.data(), n * sizeof(double));
        break;
      case Kind::kInt:
      case Kind::kDateTime:
        ints_.reserve(n);
        advise_huge_pages(ints_.data(), n * sizeof(int64_t));
        break;
      case Kind::kBool:
        bools_.reserve(n);
        break;
      case Kind::kDictionary:
        codes_.reserve(n);
        break;
      case Kind::kStr:
      case Kind::kSkip:
        break;
    }
  }

  // Appends rows [from, from + n) of `a` (table row `row_base` first).
  std::string append(const ArrowArray* a, int64_t from, int64_t n, Bits parent, uint64_t row_base) {
    // Every block is checked on its own: header first, then validity, then the buffers of its
    // kind.
    std::string e = check_array_header(a, from, n);
    if (!e.empty()) return e;
    Validity validity;
    validity.parent = parent;
    e = read_validity(a, from, &validity.own);
    if (!e.empty()) return e;
    const int64_t start = a->offset + from;
    // row_base_ is the table row of the block's first row; null_rows_ and error messages use it.
    row_base_ = row_base;
    switch (field_.kind) {
      case Kind::kNull:
        // A null-type column becomes a Float column of NaN, and its rows are not added to
        // null_rows_.
        floats_.insert(floats_.end(), static_cast<size_t>(n),
                       std::numeric_limits<double>::quiet_NaN());
        return {};
      case Kind::kFloat:
        return append_float(a, start, n, validity);
      case Kind::kInt:
      case Kind::kDateTime:
        return append_int(a, start, n, validity);
      case Kind::kBool:
        return append_bool(a, start, n, validity);
      case Kind::kStr:
        return append_str(a, start, n, validity);
      case Kind::kDictionary:
        return append_dictionary(a, start, n, validity);
      case Kind::kSkip:
        break;
    }
    return {};
  }

  // The finished column; the builder is left empty.
  // Lets the Float (float64) and Int (int64) rows of the one batch of a
  // table be borrowed rather than copied, while they hold no null.
  void allow_borrow() { borrow_allowed_ = true; }
  bool borrowing() const { return borrowed_n_ > 0; }

  // The column; borrowed values keep `batch` (the table's one batch) alive.
  Column finish(const std::shared_ptr<const void>& batch) {
    // Only Float and Int consult borrowing; the other kinds always hand over the builder's own
    // storage.
    switch (field_.kind) {
      case Kind::kFloat:
      case Kind::kNull:
        if (borrowing()) {
          return Float{Values<double>::borrow(static_cast<const double*>(borrowed_),
                                              borrowed_n_, batch)};
        }
        return Float{std::move(floats_)};
      case Kind::kInt:
        if (borrowing()) {
          return Int{Values<int64_t>::borrow(static_cast<const int64_t*>(borrowed_), borrowed_n_,
                                             batch)};
        }
        return Int{std::move(ints_)};
      case Kind::kDateTime:
        return DateTime{std::move(ints_)};
      case Kind::kBool:
        return Bool{std::move(bools_)};
      case Kind::kStr:
        return std::move(strs_);
      case Kind::kDictionary:
        return finish_dictionary();
      case Kind::kSkip:
        break;
    }
    // build_table never creates a kSkip builder, so this empty Float is not reached from there.
    return Float{};
  }

  std::vector<uint64_t> take_null_rows() { return std::move(null_rows_); }

  // Sizes the Str arena for `bytes` more and the offsets for `rows` more, once
  // per column, so the row blocks append without regrowing.
  void reserve_strings(uint64_t rows, uint64_t bytes) {
    // Other kinds ignore the call; build_table passes the byte total from string_bytes, which is 0
    // when unknown.
    if (field_.kind == Kind::kStr) {
      strs_.reserve(static_cast<size_t>(rows), static_cast<size_t>(bytes));
    }
  }

  // The uint64 value that did not fit Int, when append failed on one.
  std::optional<std::pair<uint64_t, uint64_t>> overflow() const { return overflow_; }

 private:
  void null_row(int64_t i) { null_rows_.push_back(row_base_ + static_cast<uint64_t>(i)); }

  // Borrows rows [src, src + n) when borrowing is allowed, they hold no null
  // and they continue the rows borrowed so far (the row blocks of one batch
  // do). Otherwise the rows borrowed so far are copied into `copy`, which
  // takes every row from then on. True when the rows were borrowed.
  template <typename T>
  bool borrow(const T* src, int64_t n, const Validity& validity, std::vector<T>& copy) {
    // With blocks of 65536 rows, a first null-free block at p borrows (p, 65536), and the next
    // block, starting at p + 65536, extends the count to 131072. A block with nulls, or one that
    // does not follow on, copies the borrowed rows to the front of `copy` (still empty while
    // borrowing) and turns borrowing off for the rest of the column.
    const T* so_far = static_cast<const T*>(borrowed_);
    if (borrow_allowed_ && !validity.any() && (borrowed_n_ == 0 || src == so_far + borrowed_n_)) {
      if (borrowed_n_ == 0) borrowed_ = src;
      borrowed_n_ += static_cast<size_t>(n);
      return true;
    }
    if (borrowed_n_ > 0) copy.insert(copy.begin(), so_far, so_far + borrowed_n_);
    borrowed_ = nullptr;
    borrowed_n_ = 0;
    borrow_allowed_ = false;
    return false;
  }

  // Records every null row of a block of n rows; where `dst` is given, also
  // sets its slot to `fill`, the variant's stand-in value for a null.
  template <typename T>
  void record_nulls(const Validity& validity, int64_t n, T* dst, T fill) {
    // Without a bitmap no row is null, so nothing is recorded.
    if (!validity.any()) return;
    for (int64_t i = 0; i < n; ++i) {
      if (!validity.valid(i)) {
        if (dst != nullptr) dst[i] = fill;
        null_row(i);
      }
    }
  }

  std::string expect_buffers(const ArrowArray* a, int64_t n_buffers) {
    if (a->n_buffers != n_buffers) {
      return std::to_string(a->n_buffers) + " buffers where the type has " +
             std::to_string(n_buffers);
    }
    return {};
  }

  // Appends the rows converted to double, then overwrites null rows with NaN; float nulls are not
  // added to null_rows_.
  template <typename T, typename Convert>
  std::string widen_float(const ArrowArray* a, int64_t start, int64_t n, const Validity& validity,
                          Convert convert) {
    const T* src = nullptr;
    std::string e = typed_buffer(a, 1, n, &src);
    if (!e.empty()) return e;
    const size_t at = floats_.size();
    // src moves to `start` only after typed_buffer has checked the buffer's own start.
    src += start;
    // The same type is borrowed where it can be, else appended as one copy
    // (no zero fill before it).
    if constexpr (std::is_same_v<T, double>) {
      if (borrow(src, n, validity, floats_)) return {};
      if (n > 0) floats_.insert(floats_.end(), src, src + n);
    } else {
      floats_.resize(at + static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) floats_[at + static_cast<size_t>(i)] = convert(src[i]);
    }
    double* dst = floats_.data() + at;
    if (validity.any()) {
      for (int64_t i = 0; i < n; ++i) {
        if (!validity.valid(i)) dst[i] = std::numeric_limits<double>::quiet_NaN();
      }
    }
    return {};
  }

  std::string append_float(const ArrowArray* a, int64_t start, int64_t n,
                           const Validity& validity) {
    std::string e = expect_buffers(a, 2);
    if (!e.empty()) return e;
    switch (field_.prim) {
      case 'g':
        return widen_float<double>(a, start, n, validity, [](double v) { return v; });
      case 'f':
        return widen_float<float>(a, start, n, validity,
                                  [](float v) { return static_cast<double>(v); });
      default:
        // The remaining float letter is 'e', a half float read as raw 16-bit words.
        return widen_float<uint16_t>(a, start, n, validity, half_to_double);
    }
  }

  template <typename T>
  std::string widen_int(const ArrowArray* a, int64_t start, int64_t n, const Validity& validity) {
    const T* src = nullptr;
    std::string e = typed_buffer(a, 1, n, &src);
    if (!e.empty()) return e;
    src += start;
    const size_t at = ints_.size();
    // Only Int borrows; a DateTime column is always copied, because finish never borrows for it.
    if constexpr (std::is_same_v<T, int64_t>) {
      if (field_.kind == Kind::kInt && borrow(src, n, validity, ints_)) return {};
      if (n > 0) ints_.insert(ints_.end(), src, src + n);  // one copy, no zero fill
    } else {
      ints_.resize(at + static_cast<size_t>(n));
      int64_t* out = ints_.data() + at;
      for (int64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, uint64_t>) {
          // Only a valid row can overflow, since a null row's cast value is zeroed later by
          // record_nulls. The value and its table row are kept for build_table's message.
          if (src[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
              validity.valid(i)) {
            overflow_ = std::make_pair(src[i], row_base_ + static_cast<uint64_t>(i));
            return "uint64 overflow";
          }
        }
        out[i] = static_cast<int64_t>(src[i]);
      }
    }
    // Null rows get 0 and are listed in null_rows_.
    record_nulls<int64_t>(validity, n, ints_.data() + at, 0);
    return {};
  }

  std::string append_int(const ArrowArray* a, int64_t start, int64_t n, const Validity& validity) {
    std::string e = expect_buffers(a, 2);
    if (!e.empty()) return e;
    // with_int_type picks T from prim; 'S', for example, reads uint16 and widens each value to
    // int64.
    return with_int_type(field_.prim,
                         [&]<typename T>() { return widen_int<T>(a, start, n, validity); });
  }

  std::string append_bool(const ArrowArray* a, int64_t start, int64_t n, const Validity& validity) {
    std::string e = expect_buffers(a, 2);
    if (!e.empty()) return e;
    // Bool data is a bitmap read from bit `start`, stored as one uint8 per row; null rows get 0.
    if (n > 0 && a->buffers[1] == nullptr) return "buffer 1 missing";
    const Bits bits{static_cast<const uint8_t*>(a->buffers[1]), start};
    const size_t at = bools_.size();
    bools_.resize(at + static_cast<size_t>(n));
    uint8_t* dst = bools_.data() + at;
    for (int64_t i = 0; i < n; ++i) dst[i] = bits.get(i);
    record_nulls<uint8_t>(validity, n, dst, 0);
    return {};
  }

  std::string append_str(const ArrowArray* a, int64_t start, int64_t n, const Validity& validity) {
    StringView sv;
    std::string e = read_strings(a, field_.str, start, n, validity, row_base_, &sv);
    if (!e.empty()) return e;
    if (n == 0) return {};
    // Offsets layouts whose null rows are all empty are copied as one block,
    // with one UTF-8 pass over the block: valid UTF-8 split only at character
    // starts is valid UTF-8 in every piece.
    if (field_.str != StrLayout::kView) {
      // A null row that spans bytes rules out the block copy, which would keep those bytes; such
      // blocks take the row-by-row path below, which stores the row empty.
      bool nulls_empty = true;
      if (validity.any()) {
        for (int64_t i = 0; i < n && nulls_empty; ++i) {
          if (!validity.valid(i) && sv.offset(i + 1) != sv.offset(i)) nulls_empty = false;
        }
      }
      if (nulls_empty) {
        const int64_t first = sv.offset(0);
        const int64_t total = sv.offset(n) - first;
        if (total > 0) {
          const char* block = sv.data + first;
          if (!valid_utf8(block, static_cast<size_t>(total))) return utf8_error(sv, validity);
          // A row boundary inside a multi-byte character leaves the block valid but splits the
          // character: offsets 0, 1, 2 over one 2-byte character put row 1 on a continuation byte.
          for (int64_t i = 1; i < n; ++i) {
            const int64_t at = sv.offset(i) - first;
            if (at < total && is_utf8_continuation(block[at])) return utf8_error(sv, validity);
          }
        }
        if (field_.str == StrLayout::kOffsets32) {
          strs_.append_packed(sv.data, sv.off32 + start, static_cast<size_t>(n));
        } else {
          strs_.append_packed(sv.data, sv.off64 + start, static_cast<size_t>(n));
        }
        // Null rows are already empty in the block, so only their row numbers are recorded.
        record_nulls<char>(validity, n, nullptr, 0);
        return {};
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      if (!validity.valid(i)) {
        strs_.push_back(std::string_view());
        null_row(i);
        continue;
      }
      const std::string_view v = sv.at(i);
      if (!valid_utf8(v.data(), v.size()))
        return "row " + std::to_string(row_base_ + static_cast<uint64_t>(i)) + " is not UTF-8";
      strs_.push_back(v);
    }
    return {};
  }

  // The first valid row that is not UTF-8 on its own.
  std::string utf8_error(const StringView& sv, const Validity& validity) const {
    for (int64_t i = 0; i < sv.n; ++i) {
      if (!validity.valid(i)) continue;
      const std::string_view v = sv.at(i);
      if (!valid_utf8(v.data(), v.size()))
        return "row " + std::to_string(row_base_ + static_cast<uint64_t>(i)) + " is not UTF-8";
    }
    return "string bytes are not UTF-8";
  }

  // Both dictionaries view the same buffers at the same offset and length.
  static bool same_dictionary(const ArrowArray* a, const ArrowArray* b) {
    // Compares pointers, never bytes; a null dict_source_ on the first batch fails this test and
    // forces a read.
    if (a == nullptr || b == nullptr || a->release == nullptr || a->length != b->length ||
        a->offset != b->offset || a->null_count != b->null_count || a->n_buffers != b->n_buffers ||
        a->buffers == nullptr || a->n_buffers < 1) {
      return false;
    }
    for (int64_t i = 0; i < a->n_buffers; ++i) {
      if (a->buffers[i] != b->buffers[i]) return false;
    }
    return true;
  }

  // Maps the batch's dictionary entries to merged codes in `remap_`.
  std::string read_dictionary(const ArrowArray* dict) {
    std::string e = check_array_header(dict, 0, 0);
    if (!e.empty()) return "dictionary: " + e;
    const int64_t len = dict->length;
    Validity validity;
    e = read_validity(dict, 0, &validity.own);
    if (!e.empty()) return "dictionary: " + e;
    StringView sv;
    e = read_strings(dict, field_.str, dict->offset, len, validity, 0, &sv);
    if (!e.empty()) return "dictionary: " + e;
    // Every entry starts as kNullCode, so a null dictionary entry turns its rows into nulls.
    remap_.assign(static_cast<size_t>(len), kNullCode);
    for (int64_t j = 0; j < len; ++j) {
      if (!validity.valid(j)) continue;
      const std::string_view v = sv.at(j);
      if (!valid_utf8(v.data(), v.size())) {
        return "dictionary entry " + std::to_string(j) + " is not UTF-8";
      }
      // index_ spans all batches, so equal text keeps the code it first received. Batch 0 with [a,
      // b] gives codes 0 and 1; batch 1 with [b, c] then remaps to 1 and 2.
      auto [it, inserted] =
          index_.try_emplace(std::string(v), static_cast<uint32_t>(spans_.size()));
      if (inserted) {
        // Merged codes stay below kNullCode, which is reserved for null.
        if (spans_.size() >= kNullCode - 1) return "more dictionary entries than codes";
        spans_.push_back(ByteSpan{arena_.size(), v.size()});
        arena_.append(v);
      }
      remap_[static_cast<size_t>(j)] = it->second;
    }
    return {};
  }

  template <typename T>
  std::string append_codes(const ArrowArray* a, int64_t start, int64_t n,
                           const Validity& validity) {
    const T* src = nullptr;
    std::string e = typed_buffer(a, 1, n, &src);
    if (!e.empty()) return e;
    src += start;
    // A code indexes the batch's own dictionary, and remap_ turns it into the merged code.
    const uint64_t dict_len = remap_.size();
    const size_t at = codes_.size();
    codes_.resize(at + static_cast<size_t>(n));
    uint32_t* dst = codes_.data() + at;
    const bool check_nulls = validity.any();
    for (int64_t i = 0; i < n; ++i) {
      if (check_nulls && !validity.valid(i)) {
        dst[i] = kNullCode;
        null_row(i);
        continue;
      }
      const T code = src[i];
      if constexpr (std::is_signed_v<T>) {
        // Negative codes can only occur with signed index types.
        if (code < 0)
          return "negative dictionary code at row " +
                 std::to_string(row_base_ + static_cast<uint64_t>(i));
      }
      if (static_cast<uint64_t>(code) >= dict_len) {
        return "dictionary code " + std::to_string(code) + " at row " +
               std::to_string(row_base_ + static_cast<uint64_t>(i)) + " past the dictionary's " +
               std::to_string(dict_len) + " entries";
      }
      dst[i] = remap_[static_cast<size_t>(code)];
      if (dst[i] == kNullCode) null_row(i);  // a null dictionary entry
    }
    return {};
  }

  std::string append_dictionary(const ArrowArray* a, int64_t start, int64_t n,
                                const Validity& validity) {
    std::string e = expect_buffers(a, 2);
    if (!e.empty()) return e;
    if (a->dictionary == nullptr) return "dictionary array missing";
    // A batch is read in several row blocks; its dictionary once, and not at
    // all when it is the previous batch's dictionary memory (chunks of one
    // table usually share it). The previous batch stays alive until this one
    // is read, so equal pointers mean equal, unchanged bytes.
    if (a->dictionary != dict_source_ && !same_dictionary(a->dictionary, dict_source_)) {
      e = read_dictionary(a->dictionary);
      if (!e.empty()) return e;
    }
    // Recorded even when unchanged, so the next batch is compared against this batch's dictionary.
    dict_source_ = a->dictionary;
    return with_int_type(field_.prim,
                         [&]<typename T>() { return append_codes<T>(a, start, n, validity); });
  }

  template <typename T>
  AdaptiveCodes narrow_codes(uint32_t null_code) {
    // Copies the 32-bit codes into T, giving null rows null_code.
    std::vector<T> out(codes_.size());
    for (size_t i = 0; i < codes_.size(); ++i) {
      const uint32_t c = codes_[i];
      out[i] = static_cast<T>(c == kNullCode ? null_code : c);
    }
    return AdaptiveCodes(std::move(out));
  }

  Column finish_dictionary() {
    const uint32_t n_levels = static_cast<uint32_t>(spans_.size());
    // Categorical keeps 32-bit codes, and its levels refer into arena_ by offset and length; null
    // rows take n_levels, one past the last level.
    if (field_.categorical) {
      Categorical cat;
      cat.levels.reserve(spans_.size());
      for (const ByteSpan& s : spans_) cat.levels.emplace_back(arena_, s.offset, s.length);
      for (uint32_t& c : codes_) c = c == kNullCode ? n_levels : c;
      cat.codes = std::move(codes_);
      return cat;
    }
    // The largest code stored is a level's or, for a null row, n_levels.
    bool has_null = !null_rows_.empty();
    // 255 levels with a null give max_code 255 and uint8 codes; 256 levels with a null give 256
    // and uint16. No levels and no null give 0.
    const uint64_t max_code = has_null ? n_levels : (n_levels == 0 ? 0 : n_levels - 1);
    ByteDict dict;
    if (max_code <= std::numeric_limits<uint8_t>::max()) {
      dict.codes = narrow_codes<uint8_t>(n_levels);
    } else if (max_code <= std::numeric_limits<uint16_t>::max()) {
      dict.codes = narrow_codes<uint16_t>(n_levels);
    } else {
      dict.codes = narrow_codes<uint32_t>(n_levels);
    }
    // Cleared so the builder is left empty once finished.
    codes_ = {};
    dict.arena = std::move(arena_);
    dict.spans = std::move(spans_);
    return CategoricalAdaptive(std::move(dict));
  }

  // Refers into the caller's field vector, which must outlive the builder.
  const Field& field_;
  uint64_t row_base_ = 0;
  std::vector<uint64_t> null_rows_;
  std::vector<double> floats_;
  std::vector<int64_t> ints_;
  bool borrow_allowed_ = false;
  const void* borrowed_ = nullptr;  // the batch's rows, while borrowing
  size_t borrowed_n_ = 0;
  std::vector<uint8_t> bools_;
  Str strs_;
  std::vector<uint32_t> codes_;
  std::string arena_;
  std::vector<ByteSpan> spans_;
  // Text to merged code across every batch; spans_ and arena_ hold the levels in code order.
  std::unordered_map<std::string, uint32_t> index_;
  std::vector<uint32_t> remap_;
  // The dictionary array last read or matched, against which the next batch's dictionary is
  // compared.
  const ArrowArray* dict_source_ = nullptr;
  std::optional<std::pair<uint64_t, uint64_t>> overflow_;
};

// ---- tables -----------------------------------------------------------------------------

// Checks one batch (a struct array) against the schema's field count.
std::string check_batch(const ArrowArray* b, size_t n_fields) {
  // The batch's own length and offset are checked, with no rows needed beyond them.
  std::string e = check_array_header(b, 0, 0);
  if (!e.empty()) return e;
  if (b->n_children != static_cast<int64_t>(n_fields)) {
    return std::to_string(b->n_children) + " children for " + std::to_string(n_fields) +
           " schema fields";
  }
  if (b->n_children > 0 && b->children == nullptr) return "children missing";
  // A struct array has at most its validity buffer.
  if (b->n_buffers > 1) return std::to_string(b->n_buffers) + " buffers for a struct";
  return {};
}

// Bytes of string column `c` over every batch, from the first and last
// offset of each batch's rows; 0 where a batch does not look sound (its
// append reports why).
uint64_t string_bytes(std::vector<ArrayOwner>& batches, size_t c, StrLayout layout) {
  uint64_t total = 0;
  for (ArrayOwner& owner : batches) {
    const ArrowArray* b = owner.get();
    const ArrowArray* a = b->children[c];
    if (!check_array_header(a, b->offset, b->length).empty() || a->n_buffers != 3 ||
        a->buffers[1] == nullptr || b->length == 0) {
      continue;
    }
    // The same start the appends use: the child's offset plus the batch's offset.
    const int64_t first = a->offset + b->offset;
    const int64_t last = first + b->length;
    int64_t span = 0;
    if (layout == StrLayout::kOffsets32) {
      const auto* o = static_cast<const int32_t*>(a->buffers[1]);
      if (!aligned(o, alignof(int32_t))) continue;
      // Rows 100..199 with offset 400 at row 100 and 900 at row 200 contribute 500 bytes.
      span = int64_t{o[last]} - o[first];
    } else {
      const auto* o = static_cast<const int64_t*>(a->buffers[1]);
      if (!aligned(o, alignof(int64_t))) continue;
      span = o[last] - o[first];
    }
    if (span > 0 && span <= kMaxLength) total += static_cast<uint64_t>(span);
  }
  // A hint only: a claim past any plausible size is left to the appends.
  return total <= (uint64_t{1} << 34) ? total : 0;
}

// Rows appended per call, so a caller's progress hook runs every so often.
constexpr int64_t kRowBlock = int64_t{1} << 16;

ImportResult<ImportedTable> build_table(const std::vector<Field>& fields,
                                        std::vector<ArrayOwner>& batches, bool numbered,
                                        const ImportOptions& options) {
  const ImportProgress& progress = options.progress;
  // Only stream imports number batches in messages; a single struct array gets no number.
  auto where = [&](size_t batch) {
    return numbered ? " (batch " + std::to_string(batch) + ")" : std::string();
  };
  uint64_t total = 0;
  // All batches are checked and counted before any builder exists, so every builder can reserve
  // the full row count.
  for (size_t k = 0; k < batches.size(); ++k) {
    const ArrowArray* b = batches[k].get();
    std::string e = check_batch(b, fields.size());
    if (!e.empty()) return invalid("invalid Arrow record batch" + where(k) + ": " + e);
    total += static_cast<uint64_t>(b->length);
    if (total > static_cast<uint64_t>(kMaxLength)) return invalid("more rows than any table holds");
  }

  // Batch after batch, every column of a batch before the next: a batch is
  // released once the next one is read (a dictionary is compared with the
  // previous batch's), so the producer's memory goes while the copy grows.
  std::vector<ColumnBuilder> builders;
  std::vector<size_t> field_of;  // per builder: its field
  builders.reserve(fields.size());
  for (size_t c = 0; c < fields.size(); ++c) {
    const Field& field = fields[c];
    if (field.kind == Kind::kSkip) continue;
    builders.emplace_back(field, total);
    // Borrowing is allowed only with one batch, because the borrowed pointer must stay valid as
    // long as the column lives, and only that batch is kept.
    if (batches.size() == 1) builders.back().allow_borrow();
    if (field.kind == Kind::kStr && field.str != StrLayout::kView) {
      builders.back().reserve_strings(total, string_bytes(batches, c, field.str));
    }
    field_of.push_back(c);
  }
  uint64_t row_base = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    const ArrowArray* b = batches[k].get();
    Bits parent;
    // A bad parent bitmap becomes every column's first error, so no column of that batch is read.
    const std::string parent_error = read_validity(b, 0, &parent);
    // Each column of the batch into its own builder; the first error in
    // column order is the one reported.
    std::vector<std::string> errors(builders.size());
    auto copy_column = [&](size_t j) {
      const size_t c = field_of[j];
      ColumnBuilder& builder = builders[j];
      std::string e = parent_error;
      // A 150000-row batch is read as 65536, 65536 and 18928 rows, with the parent bitmap's offset
      // moved by the rows already done.
      for (int64_t done = 0; e.empty() && done < b->length; done += kRowBlock) {
        const int64_t n = std::min(kRowBlock, b->length - done);
        Bits block_parent = parent;
        block_parent.offset += done;
        e = builder.append(b->children[c], b->offset + done, n, block_parent,
                           row_base + static_cast<uint64_t>(done));
        // progress receives the rows just appended, once per block and column.
        if (e.empty() && progress) progress(static_cast<uint64_t>(n));
      }
      // A zero-row batch is still appended once, so its child's header, buffers and dictionary are
      // checked.
      if (e.empty() && b->length == 0)
        e = builder.append(b->children[c], b->offset, 0, parent, row_base);
      errors[j] = std::move(e);
    };
    // run_columns receives the column count and copy_column, each call of which writes only
    // builders[j] and errors[j]. Without it, columns run in order and stop after the first error.
    if (options.run_columns && builders.size() > 1 && parent_error.empty()) {
      options.run_columns(builders.size(), copy_column);
    } else {
      for (size_t j = 0; j < builders.size() && (j == 0 || errors[j - 1].empty()); ++j) {
        copy_column(j);
      }
    }
    // Errors are scanned in column order, so the lowest failing column is reported whatever order
    // the columns ran in.
    for (size_t j = 0; j < builders.size(); ++j) {
      const Field& field = fields[field_of[j]];
      ColumnBuilder& builder = builders[j];
      const std::string& e = errors[j];
      if (!e.empty()) {
        // An overflow is reported as an unsupported type, naming the value and its table row.
        if (auto over = builder.overflow()) {
          return ImportError{ImportErrorKind::kUnsupportedType,
                             quoted(field.name) + ": uint64 value " + std::to_string(over->first) +
                                 " at row " + std::to_string(over->second) +
                                 " does not fit a signed 64-bit Int: cast it to float64, or "
                                 "to int64 if values past 9223372036854775807 are errors"};
        }
        return invalid(quoted(field.name) + where(k) + ": invalid Arrow array: " + e);
      }
    }
    row_base += static_cast<uint64_t>(b->length);
    // Batch k - 1 is released only now, after batch k compared its dictionaries against it; the
    // last batch stays held.
    if (k > 0) batches[k - 1].release();
  }

  // A column that borrowed its values keeps the one batch alive.
  std::shared_ptr<const void> batch;
  // Borrowing implies one batch, so front() is that batch. Moving it into the shared pointer keeps
  // it alive with the columns that point into it, and the emptied owner in the vector releases
  // nothing.
  if (std::any_of(builders.begin(), builders.end(),
                  [](const ColumnBuilder& b) { return b.borrowing(); })) {
    batch = std::make_shared<const ArrayOwner>(std::move(batches.front()));
  }
  ImportedTable table;
  table.n_rows = total;
  table.columns.reserve(builders.size());
  table.null_rows.reserve(builders.size());
  table.formats.reserve(builders.size());
  for (size_t j = 0; j < builders.size(); ++j) {
    const Field& field = fields[field_of[j]];
    // finish receives a null pointer when nothing borrowed; only borrowing columns use it.
    table.columns.push_back(NamedColumn{field.name, builders[j].finish(batch)});
    table.null_rows.push_back(builders[j].take_null_rows());
    table.formats.push_back(field.format);
  }
  return table;
}

// Runs `body`, turning memory exhaustion into an error value.
template <typename T, typename Body>
ImportResult<T> guarded(Body body) {
  // Only bad_alloc and length_error become kOutOfMemory; any other exception propagates.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ImportError{ImportErrorKind::kOutOfMemory, "out of memory reading the Arrow table"};
  } catch (const std::length_error&) {
    return ImportError{ImportErrorKind::kOutOfMemory, "out of memory reading the Arrow table"};
  }
}

std::string stream_error(ArrowArrayStream* s, int code, const char* what) {
  // The producer's own message is preferred; without one, the code is read as an errno value
  // through strerror.
  const char* text = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
  std::string out = std::string("Arrow stream failed ") + what + ": ";
  if (text != nullptr && *text != '\0') {
    out += text;
  } else {
    out += std::strerror(code);
  }
  return out;
}

bool stream_usable(const ArrowArrayStream* s) {
  return s != nullptr && s->release != nullptr && s->get_schema != nullptr &&
         s->get_next != nullptr;
}

// The schema's fields as names and formats only: any type is listed.
ImportResult<std::vector<FieldFormat>> schema_formats(const ArrowSchema* s) {
  // Unlike read_struct_schema, types are not checked, so unsupported columns are listed too; only
  // a wrong top-level schema, or a missing child or format, fails.
  if (s == nullptr || s->release == nullptr || s->format == nullptr ||
      std::string_view(s->format) != "+s") {
    return invalid("invalid Arrow schema: a table must be a struct (format +s)");
  }
  if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr)) {
    return invalid("invalid Arrow schema: children missing");
  }
  std::vector<FieldFormat> out;
  for (int64_t i = 0; i < s->n_children; ++i) {
    const ArrowSchema* c = s->children[i];
    if (c == nullptr || c->format == nullptr) {
      return invalid("invalid Arrow schema: field " + std::to_string(i) + " is missing");
    }
    out.push_back(FieldFormat{c->name != nullptr ? c->name : "", c->format});
  }
  return out;
}

}  // namespace

ImportResult<ImportedTable> import_stream(ArrowArrayStream* stream, const ImportOptions& options) {
  // Owned at once, so the stream is released on every return, including the rejection below.
  StreamOwner owner(stream);
  if (!stream_usable(stream)) return invalid("invalid Arrow stream: missing or already released");
  return guarded<ImportedTable>([&]() -> ImportResult<ImportedTable> {
    ArrowSchema schema;
    // Zeroed so that, if get_schema fails without filling it, its null release makes SchemaOwner
    // do nothing.
    std::memset(&schema, 0, sizeof schema);
    SchemaOwner schema_owner(&schema);
    if (int rc = stream->get_schema(stream, &schema); rc != 0) {
      return ImportError{ImportErrorKind::kStream, stream_error(stream, rc, "reading its schema")};
    }
    auto fields = read_struct_schema(&schema, options.only_fields);
    if (auto* e = std::get_if<ImportError>(&fields)) return std::move(*e);

    std::vector<ArrayOwner> batches;
    for (;;) {
      ArrowArray next;
      // Zeroed for the same reason: a failing or finished get_next leaves release null unless the
      // producer sets it.
      std::memset(&next, 0, sizeof next);
      const int rc = stream->get_next(stream, &next);
      if (rc != 0) {
        ArrayOwner discard(&next);  // producers should not fill it on error; be safe
        return ImportError{
            ImportErrorKind::kStream,
            stream_error(stream, rc, ("reading batch " + std::to_string(batches.size())).c_str())};
      }
      // A null release after a successful call marks the end of the stream.
      if (next.release == nullptr) break;
      // ArrayOwner takes the contents over and clears next.release, so `next` is free for the
      // following call.
      batches.emplace_back(&next);
    }
    // The stream is still held here and is released when this function returns.
    return build_table(std::get<std::vector<Field>>(fields), batches, true, options);
  });
}

ImportResult<ImportedTable> import_struct_array(ArrowSchema* schema, ArrowArray* array,
                                                const ImportOptions& options) {
  // The schema is owned at once, so it is released even when the array is rejected; a missing or
  // released array has nothing to release.
  SchemaOwner schema_owner(schema);
  if (array == nullptr || array->release == nullptr) {
    return invalid("invalid Arrow array: missing or already released");
  }
  std::vector<ArrayOwner> batches;
  // The array is taken over before the guarded body runs, so it is released even when the schema
  // is rejected.
  ArrayOwner single(array);
  return guarded<ImportedTable>([&]() -> ImportResult<ImportedTable> {
    auto fields = read_struct_schema(schema, options.only_fields);
    if (auto* e = std::get_if<ImportError>(&fields)) return std::move(*e);
    batches.push_back(std::move(single));
    return build_table(std::get<std::vector<Field>>(fields), batches, false, options);
  });
}

// Only the schema is read; no batch is requested before the stream is released.
ImportResult<std::vector<FieldFormat>> import_stream_schema(ArrowArrayStream* stream) {
  StreamOwner owner(stream);
  if (!stream_usable(stream)) return invalid("invalid Arrow stream: missing or already released");
  return guarded<std::vector<FieldFormat>>([&]() -> ImportResult<std::vector<FieldFormat>> {
    ArrowSchema schema;
    std::memset(&schema, 0, sizeof schema);
    SchemaOwner schema_owner(&schema);
    if (int rc = stream->get_schema(stream, &schema); rc != 0) {
      return ImportError{ImportErrorKind::kStream, stream_error(stream, rc, "reading its schema")};
    }
    return schema_formats(&schema);
  });
}

// Takes ownership of the schema and releases it after listing its fields.
ImportResult<std::vector<FieldFormat>> import_schema(ArrowSchema* schema) {
  SchemaOwner owner(schema);
  return guarded<std::vector<FieldFormat>>(
      [&]() -> ImportResult<std::vector<FieldFormat>> { return schema_formats(schema); });
}

}  // namespace qev_data::arrow
