/*
 * Tests the import of Arrow C data interface tables and streams. Hand-built Specs become
 * ArrowSchema and ArrowArray structs, or a stream over them, whose release callbacks count a
 * global live counter down. Each import result is rendered to a compact string per column, and
 * each test compares that string or an error message. The fixture zeroes the counter before each
 * test and requires it back at zero afterwards. So every struct handed to the import must be
 * released, whether it succeeded, failed or threw.
 */
#include "arrow/arrow_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arrow/utf8.h"

namespace qev_data::arrow {
namespace {

// ---- hand-built arrays ------------------------------------------------------------
//
// A Spec describes one array and its schema field; fill_array / fill_schema
// turn it into ABI structs whose buffers are owned by the struct's
// private_data and freed by its release callback. Every struct made and not
// yet released is counted in g_live, so a test can see that the import
// released everything it was handed.

int g_live = 0;

// One array and its schema field in a single value, so fill_array and fill_schema build matching
// structs from the same Spec; children and the dictionary recurse the same way.
struct Spec {
  std::string format;
  std::string name;
  std::string metadata;  // raw metadata bytes; empty for none
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  // The buffers are listed in Arrow buffer order. The helpers below put the validity slot first,
  // and nullopt becomes a null buffer pointer in the built array.
  std::vector<std::optional<std::string>> buffers;  // raw bytes; nullopt: a null pointer
  std::vector<Spec> children;
  std::vector<Spec> dictionary;  // zero or one
};

// Private data of a built array. It owns the buffer copies, the pointer arrays the ArrowArray
// points into, and its child and dictionary structs, so all of them live until release_array runs.
struct ArrayNode {
  std::vector<std::vector<uint64_t>> storage;  // 8-byte aligned copies of the buffers
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

// Release callback. It releases any child or dictionary whose release is still set, deletes those
// structs and the node, marks this struct released and counts it down.
void release_array(ArrowArray* a) {
  auto* node = static_cast<ArrayNode*>(a->private_data);
  for (ArrowArray* c : node->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (node->dictionary) {
    if (node->dictionary->release) node->dictionary->release(node->dictionary);
    delete node->dictionary;
  }
  delete node;
  // A null release pointer is how the C data interface marks a struct as released; the helpers
  // check this after each import.
  a->release = nullptr;
  --g_live;
}

void fill_array(ArrowArray* out, const Spec& s) {
  auto* node = new ArrayNode;
  for (const auto& b : s.buffers) {
    if (!b) {
      node->buffers.push_back(nullptr);
      continue;
    }
    // Whole uint64 words give 8-byte alignment, and the extra word keeps a zero-length buffer
    // non-null. A 5-byte buffer gets 1 word, an 8-byte buffer gets 2.
    std::vector<uint64_t> words(b->size() / 8 + 1);
    std::memcpy(words.data(), b->data(), b->size());
    node->storage.push_back(std::move(words));
    // This pointer stays valid as storage grows, because moving a vector keeps its heap buffer.
    node->buffers.push_back(node->storage.back().data());
  }
  for (const Spec& c : s.children) {
    auto* child = new ArrowArray;
    fill_array(child, c);
    node->children.push_back(child);
  }
  if (!s.dictionary.empty()) {
    node->dictionary = new ArrowArray;
    fill_array(node->dictionary, s.dictionary[0]);
  }
  *out = ArrowArray{s.length,
                    s.null_count,
                    s.offset,
                    static_cast<int64_t>(node->buffers.size()),
                    static_cast<int64_t>(node->children.size()),
                    node->buffers.data(),
                    node->children.data(),
                    node->dictionary,
                    release_array,
                    node};
  // A struct is counted only once it is complete; release_array counts it down.
  ++g_live;
}

// Owns the strings that the ArrowSchema's char pointers refer to, so they stay valid until
// release_schema runs.
struct SchemaNode {
  std::string format, name, metadata;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

void release_schema(ArrowSchema* s) {
  auto* node = static_cast<SchemaNode*>(s->private_data);
  for (ArrowSchema* c : node->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (node->dictionary) {
    if (node->dictionary->release) node->dictionary->release(node->dictionary);
    delete node->dictionary;
  }
  delete node;
  s->release = nullptr;
  --g_live;
}

void fill_schema(ArrowSchema* out, const Spec& s) {
  // The node keeps copies of the format, name and metadata. Empty metadata becomes a null pointer
  // below, which the interface reads as no metadata, and every field is flagged nullable.
  auto* node = new SchemaNode{s.format, s.name, s.metadata, {}, nullptr};
  for (const Spec& c : s.children) {
    auto* child = new ArrowSchema;
    fill_schema(child, c);
    node->children.push_back(child);
  }
  if (!s.dictionary.empty()) {
    node->dictionary = new ArrowSchema;
    fill_schema(node->dictionary, s.dictionary[0]);
  }
  *out = ArrowSchema{node->format.c_str(),
                     node->name.c_str(),
                     node->metadata.empty() ? nullptr : node->metadata.data(),
                     ARROW_FLAG_NULLABLE,
                     static_cast<int64_t>(node->children.size()),
                     node->children.data(),
                     node->dictionary,
                     release_schema,
                     node};
  ++g_live;
}

// Reinterprets the elements as raw bytes in host byte order, the layout Arrow buffers use.
template <typename T>
std::string raw(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Packs 0/1 flags least significant bit first, as Arrow validity and boolean buffers are laid out.
// For example, {1,0,1} gives the single byte 0b101, and a tenth flag starts a second byte.
std::string bitmap(const std::vector<int>& bits) {
  std::string out((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  }
  return out;
}

// `valid` empty: no validity bitmap.
void set_validity(Spec& s, const std::vector<int>& valid) {
  if (valid.empty()) {
    s.buffers.insert(s.buffers.begin(), std::nullopt);
    return;
  }
  // The bitmap becomes buffer 0, and null_count counts its zeros, so {1,1,0,1} gives 1.
  s.buffers.insert(s.buffers.begin(), bitmap(valid));
  s.null_count = 0;
  for (int v : valid) s.null_count += v ? 0 : 1;
}

// A fixed-width array: a validity slot, then one value buffer whose length is the value count.
template <typename T>
Spec prim(std::string format, std::vector<T> values, std::vector<int> valid = {}) {
  Spec s;
  s.format = std::move(format);
  s.length = static_cast<int64_t>(values.size());
  s.buffers = {raw(values)};
  set_validity(s, valid);
  return s;
}

// Boolean values are bit-packed the same way as validity.
Spec bools(std::vector<int> values, std::vector<int> valid = {}) {
  Spec s;
  s.format = "b";
  s.length = static_cast<int64_t>(values.size());
  s.buffers = {bitmap(values)};
  set_validity(s, valid);
  return s;
}

// Offsets start at 0 and record each value's end. {"a","","bc"} gives offsets 0,1,1,3 and data
// "abc". An int32 offset type gives format u, and int64 gives U.
template <typename Offset = int32_t>
Spec utf8(std::vector<std::string> values, std::vector<int> valid = {}) {
  Spec s;
  s.format = sizeof(Offset) == 4 ? "u" : "U";
  s.length = static_cast<int64_t>(values.size());
  std::vector<Offset> offsets{0};
  std::string data;
  for (const auto& v : values) {
    data += v;
    offsets.push_back(static_cast<Offset>(data.size()));
  }
  s.buffers = {raw(offsets), data};
  set_validity(s, valid);
  return s;
}

// utf8_view with every long value in data buffer 0 (or `buffer` when given).
Spec views(std::vector<std::string> values, std::vector<int> valid = {}) {
  Spec s;
  s.format = "vu";
  s.length = static_cast<int64_t>(values.size());
  std::string view_bytes;
  std::string data;
  for (const auto& v : values) {
    // Each view is 16 bytes. It starts with an int32 length, followed either by up to 12 inline
    // bytes or by a 4-byte prefix, a buffer index and an offset.
    char view[16] = {};
    const int32_t len = static_cast<int32_t>(v.size());
    std::memcpy(view, &len, 4);
    if (v.size() <= 12) {
      std::memcpy(view + 4, v.data(), v.size());
    } else {
      std::memcpy(view + 4, v.data(), 4);
      const int32_t buf = 0;
      const int32_t at = static_cast<int32_t>(data.size());
      std::memcpy(view + 8, &buf, 4);
      std::memcpy(view + 12, &at, 4);
      data += v;
    }
    view_bytes.append(view, 16);
  }
  // After the validity slot come the views, the single data buffer, and a last buffer listing each
  // data buffer's size as int64, as view arrays carry it.
  s.buffers = {view_bytes, data, raw(std::vector<int64_t>{static_cast<int64_t>(data.size())})};
  set_validity(s, valid);
  return s;
}

// An index array over codes, with values as its dictionary; validity applies to the codes, not to
// the levels.
template <typename Index = int32_t>
Spec dict(std::string index_format, std::vector<Index> codes, Spec values,
          std::vector<int> valid = {}) {
  Spec s = prim(std::move(index_format), std::move(codes), std::move(valid));
  s.dictionary.push_back(std::move(values));
  return s;
}

Spec named(std::string name, Spec s) {
  s.name = std::move(name);
  return s;
}

// A struct Spec with format +s and a null validity slot. Its length defaults to the first column's
// length, and unnamed columns get c0, c1 and so on, which the error messages below name.
Spec table(std::vector<Spec> columns, int64_t length = -1) {
  Spec s;
  s.format = "+s";
  s.length = length >= 0 ? length : (columns.empty() ? 0 : columns[0].length);
  s.buffers = {std::nullopt};
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name.empty()) columns[i].name = "c" + std::to_string(i);
  }
  s.children = std::move(columns);
  return s;
}

// Encodes pairs in the interface's metadata layout. It writes an int32 pair count, then for each
// pair an int32 length and the bytes of the key, then the same for the value, all in host order.
std::string metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto put = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(static_cast<int32_t>(pairs.size()));
  for (const auto& [k, v] : pairs) {
    put(static_cast<int32_t>(k.size()));
    out += k;
    put(static_cast<int32_t>(v.size()));
    out += v;
  }
  return out;
}

// ---- a stream over specs ------------------------------------------------------------

struct StreamState {
  // Every get_schema call builds a fresh schema from this Spec.
  Spec schema;
  std::vector<Spec> batches;
  // Index of the next batch that get_next hands out.
  size_t next = 0;
  int fail_at = -1;  // batch index whose get_next fails
  std::string error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  fill_schema(out, static_cast<StreamState*>(s->private_data)->schema);
  return 0;
}

// fail_at is tested before the end check, so a fail_at equal to the batch count fails instead of
// ending the stream. The end of the stream is an array with a null release pointer.
int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* st = static_cast<StreamState*>(s->private_data);
  if (static_cast<int>(st->next) == st->fail_at) {
    st->error = "producer gave up at batch " + std::to_string(st->next);
    // A nonzero errno value reports failure, and the message waits in error for get_last_error.
    return EIO;
  }
  if (st->next == st->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  fill_array(out, st->batches[st->next++]);
  return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
  return static_cast<StreamState*>(s->private_data)->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  delete static_cast<StreamState*>(s->private_data);
  s->release = nullptr;
  --g_live;
}

// The stream counts as live from creation, and stream_release counts it down, so TearDown also
// checks that the import released the stream.
ArrowArrayStream make_stream(Spec schema, std::vector<Spec> batches, int fail_at = -1) {
  ++g_live;
  return ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release,
                          new StreamState{std::move(schema), std::move(batches), 0, fail_at, {}}};
}

// ---- reading results back ---------------------------------------------------------------

std::string num(double v) {
  // NaN is spelled out so the expected strings read the same on every platform; %g keeps other
  // values short, such as 1.5, -2 or 5.96046e-08.
  if (std::isnan(v)) return "NaN";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

template <typename V, typename F>
std::string join(const V& values, F f) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + f(values[i]);
  return out;
}

// "Kind[values]" and, when any, " nulls{rows}".
std::string render(const Column& c, const std::vector<uint64_t>& nulls = {}) {
  auto ints = [](int64_t v) { return std::to_string(v); };
  // Exactly one get_if below matches the column's kind, so only one branch appends values.
  std::string out = std::string(type_name(c)) + "[";
  if (auto* f = std::get_if<Float>(&c)) out += join(f->values, num);
  if (auto* i = std::get_if<Int>(&c)) out += join(i->values, ints);
  if (auto* d = std::get_if<DateTime>(&c)) out += join(d->values, ints);
  if (auto* b = std::get_if<Bool>(&c))
    out += join(b->values, [](uint8_t v) { return std::to_string(v); });
  if (auto* s = std::get_if<Str>(&c)) {
    for (size_t i = 0; i < s->size(); ++i) out += (i ? "," : "") + std::string((*s)[i]);
  }
  if (auto* k = std::get_if<Categorical>(&c)) {
    out += join(k->codes, [](uint32_t v) { return std::to_string(v); }) + "|" +
           join(k->levels, [](const std::string& v) { return v; });
  }
  if (auto* a = std::get_if<CategoricalAdaptive>(&c)) {
    const ByteDict& d = a->dict();
    // The code width is part of the rendering, so tests see which of u8, u16, u32 or u64 was
    // chosen.
    out += "u" + std::to_string(d.codes.width()) + ":";
    // The codes are read through the input iterator, widened to u64.
    std::vector<uint64_t> codes(d.codes.iter().begin(), d.codes.iter().end());
    out += join(codes, [](uint64_t v) { return std::to_string(v); }) + "|";
    // Categories are listed by span in code order, not by row, so unused categories show as well.
    for (size_t i = 0; i < d.spans.size(); ++i) {
      out += (i ? "," : "") + std::string(d.category_bytes(i));
    }
  }
  out += "]";
  if (!nulls.empty())
    out += " nulls{" + join(nulls, [](uint64_t v) { return std::to_string(v); }) + "}";
  return out;
}

class ArrowImport : public ::testing::Test {
 protected:
  // The counter is reset per test, so one test's leak does not fail the next.
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(g_live, 0) << "structs left unreleased"; }

  // Builds the schema and the array from the same Spec and checks that the import released both,
  // whether it succeeded or failed.
  static ImportResult<ImportedTable> read_batch(const Spec& t) {
    ArrowSchema schema;
    fill_schema(&schema, t);
    ArrowArray array;
    fill_array(&array, t);
    auto result = import_struct_array(&schema, &array);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(array.release, nullptr);
    return result;
  }

  // The schema Spec is copied into the stream state, and the test checks that the stream ended up
  // released.
  static ImportResult<ImportedTable> read_stream(const Spec& schema, std::vector<Spec> batches,
                                                 int fail_at = -1) {
    ArrowArrayStream stream = make_stream(schema, std::move(batches), fail_at);
    auto result = import_stream(&stream);
    EXPECT_EQ(stream.release, nullptr);
    return result;
  }

  // The single column of a one-column import, rendered; or "error: <message>".
  static std::string one_column(const ImportResult<ImportedTable>& r) {
    if (!r.ok()) return "error: " + r.error().message;
    const ImportedTable& t = r.value();
    if (t.columns.size() != 1) return "columns: " + std::to_string(t.columns.size());
    // null_rows runs parallel to columns: null_rows[0] lists the null rows of column 0.
    return render(t.columns[0].column, t.null_rows[0]);
  }
};

// One single-column case: a label for SCOPED_TRACE, the column Spec and its expected rendering.
struct ColumnCase {
  const char* what;
  Spec column;
  const char* expected;
};

TEST_F(ArrowImport, EveryTypeBecomesItsColumnKind) {
  const std::vector<int> v = {1, 1, 0, 1};  // row 2 null
  const double nan = std::nan("");
  // Float kinds carry a null as NaN and list no null rows. Every other kind stores 0 or the empty
  // string at a null row and lists that row in nulls{}. The float16 cases are given as raw uint16
  // bit patterns, and the null type reads as a Float column of NaN.
  const ColumnCase cases[] = {
      {"float64", prim<double>("g", {1.5, -2, 9, nan}, v), "Float[1.5,-2,NaN,NaN]"},
      {"float32", prim<float>("f", {0.5f, -1, 7, 3}, v), "Float[0.5,-1,NaN,3]"},
      // 1, -2, inf, the smallest subnormal
      {"float16", prim<uint16_t>("e", {0x3C00, 0xC000, 0x7C00, 0x0001}),
       "Float[1,-2,inf,5.96046e-08]"},
      {"float16 nan", prim<uint16_t>("e", {0x7E00}), "Float[NaN]"},
      {"int8", prim<int8_t>("c", {-128, 127, 5, 1}, v), "Int[-128,127,0,1] nulls{2}"},
      {"uint8", prim<uint8_t>("C", {255, 0, 5, 1}, v), "Int[255,0,0,1] nulls{2}"},
      {"int16", prim<int16_t>("s", {-32768, 1, 5, 2}, v), "Int[-32768,1,0,2] nulls{2}"},
      {"uint16", prim<uint16_t>("S", {65535, 1, 5, 2}, v), "Int[65535,1,0,2] nulls{2}"},
      {"int32", prim<int32_t>("i", {-7, 1, 5, 2}, v), "Int[-7,1,0,2] nulls{2}"},
      {"uint32", prim<uint32_t>("I", {4294967295u, 1, 5, 2}, v), "Int[4294967295,1,0,2] nulls{2}"},
      {"int64", prim<int64_t>("l", {INT64_MIN, 1, 5, 2}, v),
       "Int[-9223372036854775808,1,0,2] nulls{2}"},
      // a null slot may hold anything, also a value past int64
      {"uint64", prim<uint64_t>("L", {9223372036854775807u, 1, UINT64_MAX, 2}, v),
       "Int[9223372036854775807,1,0,2] nulls{2}"},
      {"bool", bools({1, 0, 1, 1}, v), "Bool[1,0,0,1] nulls{2}"},
      {"utf8", utf8({"a", "", "x", "caf\xc3\xa9"}, v), "Str[a,,,caf\xc3\xa9] nulls{2}"},
      {"large_utf8", utf8<int64_t>({"a", "bb", "x", "d"}, v), "Str[a,bb,,d] nulls{2}"},
      {"utf8_view", views({"short", "a value longer than twelve", "x", ""}, v),
       "Str[short,a value longer than twelve,,] nulls{2}"},
      {"date32", prim<int32_t>("tdD", {19000, -1, 5, 0}, v), "DateTime[19000,-1,0,0] nulls{2}"},
      {"date64", prim<int64_t>("tdm", {86400000, 1, 5, 2}, v), "DateTime[86400000,1,0,2] nulls{2}"},
      {"timestamp, no zone", prim<int64_t>("tsn:", {1, 2, 3, 4}), "DateTime[1,2,3,4]"},
      {"timestamp with zone", prim<int64_t>("tsu:Europe/Paris", {1, 2, 3, 4}, v),
       "DateTime[1,2,0,4] nulls{2}"},
      {"duration", prim<int64_t>("tDs", {-5, 2, 3, 4}, v), "DateTime[-5,2,0,4] nulls{2}"},
      {"null", Spec{"n", "", "", 3, 0, 3, {}, {}, {}}, "Float[NaN,NaN,NaN]"},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case becomes the only column of a table named c0.
    EXPECT_EQ(one_column(read_batch(table({c.column}))), c.expected);
  }
}

TEST_F(ArrowImport, DictionariesBecomeCategoricalColumns) {
  Spec levels = utf8({"lo", "mid", "hi"});
  // Same codes and validity as the first case below, but its metadata asks for the plain
  // Categorical kind.
  Spec tagged = dict<int8_t>("c", {2, 0, 1, 0}, levels, {1, 1, 0, 1});
  tagged.metadata = metadata({{"other", "x"}, {"qev.kind", "Categorical"}});
  // A null row gets the code one past the last level, 3 for three levels, in both categorical
  // kinds. Levels keep their dictionary order, and unused ones stay. A null dictionary entry is
  // left out of the levels, so row 1's code 1 is already the null code past the single level a.
  const ColumnCase cases[] = {
      {"int8 codes, null past the dictionary",
       dict<int8_t>("c", {2, 0, 1, 0}, levels, {1, 1, 0, 1}),
       "CategoricalAdaptive[u8:2,0,3,0|lo,mid,hi] nulls{2}"},
      {"unused levels are kept", dict<uint16_t>("S", {0, 0}, levels),
       "CategoricalAdaptive[u8:0,0|lo,mid,hi]"},
      {"int64 codes, large_utf8 levels", dict<int64_t>("l", {1, 1}, utf8<int64_t>({"p", "q"})),
       "CategoricalAdaptive[u8:1,1|p,q]"},
      {"view levels", dict<int32_t>("i", {0}, views({"a level longer than twelve"})),
       "CategoricalAdaptive[u8:0|a level longer than twelve]"},
      {"a null level is a null row", dict<int32_t>("i", {0, 1}, utf8({"a", "z"}, {1, 0})),
       "CategoricalAdaptive[u8:0,1|a] nulls{1}"},
      {"qev.kind metadata selects Categorical", tagged, "Categorical[2,0,3,0|lo,mid,hi] nulls{2}"},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(one_column(read_batch(table({c.column}))), c.expected);
  }

  // 300 levels need 16-bit codes; so do 256 levels plus the null code past
  // them, while 255 levels leave the null code 255 in 8 bits.
  auto width = [](int n_levels, std::vector<int> valid) {
    std::vector<std::string> names;
    for (int i = 0; i < n_levels; ++i) names.push_back("v" + std::to_string(i));
    // Row 0 uses the last level, and row 1 uses level 0 or, when valid marks it null, the null
    // code equal to n_levels. The width follows the largest code: 255 fits u8, while 256 does not.
    auto r = read_batch(table({dict<int32_t>("i", {n_levels - 1, 0}, utf8(names), valid)}));
    EXPECT_TRUE(r.ok());
    const ByteDict& d = std::get<CategoricalAdaptive>(r.value().columns[0].column).dict();
    if (!valid.empty()) {
      EXPECT_EQ(d.codes.at(1), static_cast<uint64_t>(n_levels));
    }
    return d.codes.width();
  };
  EXPECT_EQ(width(300, {}), 16);
  EXPECT_EQ(width(256, {}), 8);
  EXPECT_EQ(width(256, {1, 0}), 16);
  EXPECT_EQ(width(255, {1, 0}), 8);
}

TEST_F(ArrowImport, SlicedArraysReadFromTheirOffsets) {
  // Child offset 1 and batch offset 2: table row 0 is element 3 of the buffers.
  Spec ints = prim<int64_t>("l", {0, 1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 0, 1, 1});
  ints.offset = 1;
  ints.length = 6;
  Spec text = utf8({"a", "b", "c", "d", "e", "f"});
  // Even with child offset 0, the batch offset 2 still applies, giving rows c, d, e.
  text.offset = 0;
  Spec bits = bools({0, 0, 1, 0, 1, 1, 0, 1, 1, 0});  // crosses a byte
  // Child offset 4 plus batch offset 2 starts at element 6, giving bits 0, 1, 1.
  bits.offset = 4;
  bits.length = 6;
  // The 9s lie before the batch offset and are never read as codes.
  Spec codes = dict<int32_t>("i", {9, 9, 1, 0, 1, 0}, utf8({"x", "y", "z"}));
  Spec levels = utf8({"skip", "x", "y"});
  // Slicing the levels by 1 drops skip, leaving x and y.
  levels.offset = 1;
  levels.length = 2;
  codes.dictionary[0] = levels;
  // Rows 2 to 4 of the views, with the short value "3" null.
  Spec views_col =
      views({"0", "1", "two is longer than twelve", "3", "4", "5"}, {1, 1, 1, 0, 1, 1});
  Spec t = table({ints, text, bits, codes, views_col}, 3);
  t.offset = 2;
  t.length = 3;
  // Columns longer than the struct's rows are fine; the import reads the struct's.
  auto r = read_batch(t);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const ImportedTable& got = r.value();
  EXPECT_EQ(got.n_rows, 3u);
  EXPECT_EQ(render(got.columns[0].column, got.null_rows[0]), "Int[3,0,5] nulls{1}");
  EXPECT_EQ(render(got.columns[1].column), "Str[c,d,e]");
  EXPECT_EQ(render(got.columns[2].column), "Bool[0,1,1]");
  EXPECT_EQ(render(got.columns[3].column), "CategoricalAdaptive[u8:1,0,1|x,y]");
  EXPECT_EQ(render(got.columns[4].column, got.null_rows[4]),
            "Str[two is longer than twelve,,4] nulls{1}");
}

TEST_F(ArrowImport, ValidityBitmapRules) {
  // null_count 0: the bitmap is not read even when it says null.
  Spec ignored = prim<int64_t>("l", {1, 2}, {0, 0});
  ignored.null_count = 0;
  // null_count -1: unknown, the bitmap is read.
  Spec unknown = prim<int64_t>("l", {1, 2}, {1, 0});
  unknown.null_count = -1;
  // A null struct row makes every field null.
  Spec t = table({ignored, unknown, prim<double>("g", {1, 2})});
  // The struct bitmap marks row 0 null, so row 0 of every field is null: 0 for Int and NaN for
  // Float. The second field adds its own null at row 1.
  t.buffers[0] = bitmap({0, 1});
  t.null_count = 1;
  auto r = read_batch(t);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(render(r.value().columns[0].column, r.value().null_rows[0]), "Int[0,2] nulls{0}");
  EXPECT_EQ(render(r.value().columns[1].column, r.value().null_rows[1]), "Int[0,0] nulls{0,1}");
  EXPECT_EQ(render(r.value().columns[2].column), "Float[NaN,2]");
}

TEST_F(ArrowImport, StringNullSlotsWithBytesReadAsEmpty) {
  // A null slot holding bytes (allowed) leaves the block copy for row-by-row reading.
  const ColumnCase cases[] = {
      {"utf8", utf8({"a", "hidden", "c"}, {1, 0, 1}), "Str[a,,c] nulls{1}"},
      {"large_utf8", utf8<int64_t>({"hidden", "b"}, {0, 1}), "Str[,b] nulls{0}"},
      {"invalid bytes in a null slot", utf8({"a", "\xff"}, {1, 0}), "Str[a,] nulls{1}"},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(one_column(read_batch(table({c.column}))), c.expected);
  }
}

TEST_F(ArrowImport, StreamsConcatenateBatchesAndMergeDictionaries) {
  // Four columns per batch: n (int64), s (utf8), d (dictionary), and k, the same dictionary tagged
  // as Categorical. Validity applies only to n and d.
  auto batch = [](std::vector<int64_t> ints, std::vector<std::string> text,
                  std::vector<int32_t> codes, std::vector<std::string> levels,
                  std::vector<int> valid) {
    Spec tagged = dict<int32_t>("i", codes, utf8(levels));
    tagged.metadata = metadata({{"qev.kind", "Categorical"}});
    return table({named("n", prim<int64_t>("l", ints, valid)), named("s", utf8(text)),
                  named("d", dict<int32_t>("i", codes, utf8(levels), valid)), named("k", tagged)});
  };
  std::vector<Spec> batches = {
      batch({1, 2}, {"a", "b"}, {0, 1}, {"x", "y"}, {1, 0}),
      batch({}, {}, {}, {"unused"}, {}),
      // Same bytes, other codes; one new level and a duplicate level.
      batch({3, 4, 5}, {"c", "d", "e"}, {1, 0, 2}, {"y", "w", "y"}, {0, 1, 1}),
  };
  // The first batch also serves as the stream's schema.
  auto r = read_stream(batches[0], batches);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const ImportedTable& t = r.value();
  EXPECT_EQ(t.n_rows, 5u);
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[0].name, "n");
  EXPECT_EQ(render(t.columns[0].column, t.null_rows[0]), "Int[1,0,0,4,5] nulls{1,2}");
  EXPECT_EQ(render(t.columns[1].column), "Str[a,b,c,d,e]");
  // Levels merge by bytes in first-seen order across batches, giving x,y,unused,w. The duplicate y
  // maps to code 1, and null rows take code 4, one past the merged levels.
  EXPECT_EQ(render(t.columns[2].column, t.null_rows[2]),
            "CategoricalAdaptive[u8:0,4,4,1,1|x,y,unused,w] nulls{1,2}");
  EXPECT_EQ(render(t.columns[3].column, t.null_rows[3]), "Categorical[0,1,3,1,1|x,y,unused,w]");
  // formats holds each field's schema format; for a dictionary field that is the index format.
  EXPECT_EQ(t.formats, (std::vector<std::string>{"l", "u", "i", "i"}));
}

// A stream's batches are released while the import goes on: each one once
// the next is read, so the producer's memory shrinks as the copy grows.
TEST_F(ArrowImport, StreamBatchesAreReleasedAsTheImportGoesOn) {
  std::vector<Spec> batches;
  // Four one-row batches, each with two columns.
  for (int k = 0; k < 4; ++k) {
    batches.push_back(table(
        {named("n", prim<int64_t>("l", {k})), named("d", dict<int32_t>("i", {0}, utf8({"x"})))}));
  }
  ArrowArrayStream stream = make_stream(batches[0], batches);
  std::vector<int> live;  // structs alive at each block read (one per batch and column)
  ImportOptions options;
  // The hook runs once per block read, recording how many structs are still live at that moment.
  options.progress = [&](uint64_t) { live.push_back(g_live); };
  auto r = import_stream(&stream, options);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(render(r.value().columns[0].column), "Int[0,1,2,3]");
  EXPECT_EQ(render(r.value().columns[1].column), "CategoricalAdaptive[u8:0,0,0,0|x]");
  // Eight calls: one for each column of each of the four batches.
  ASSERT_EQ(live.size(), 8u);
  // Batches 0 and 1 are read with all four alive; batch 2 once batch 0 is
  // released, batch 3 once batch 1 is.
  const int one_batch = live[0] - live[4];
  EXPECT_GT(one_batch, 0);
  EXPECT_EQ(live, (std::vector<int>{live[0], live[0], live[0], live[0], live[0] - one_batch,
                                    live[0] - one_batch, live[0] - 2 * one_batch,
                                    live[0] - 2 * one_batch}));
}

// The float64 and int64 rows of a one-batch table that hold no null are
// borrowed, not copied: the batch stays alive while any such column does,
// and a change to the values copies them first. Other columns are copied.
TEST_F(ArrowImport, OneBatchLendsNullFreeNumbersUntilItsColumnsGo) {
  Spec sliced = prim<double>("g", {0, 1, 2, 3, 4, 5, 6});
  sliced.offset = 1;
  sliced.length = 6;
  // Table offset 2 with length 3 reads rows 2 to 4. The sliced column adds its own offset 1 and so
  // reads elements 3 to 5.
  Spec t = table({prim<double>("g", {1.5, 2.5, 3.5, 4.5, 5.5}),
                  prim<int64_t>("l", {1, 2, 3, 4, 5}),
                  prim<double>("g", {1, 2, 3, 4, 5}, {1, 0, 1, 1, 1}),
                  prim<int32_t>("i", {1, 2, 3, 4, 5}), sliced},
                 5);
  t.offset = 2;
  t.length = 3;
  // Declared outside the block, so it can hold the loan after the import result is gone.
  Column lent;
  {
    auto r = read_batch(t);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::vector<NamedColumn>& cols = r.value().columns;
    EXPECT_EQ(render(cols[0].column), "Float[3.5,4.5,5.5]");
    EXPECT_EQ(render(cols[1].column), "Int[3,4,5]");
    EXPECT_EQ(render(cols[2].column, r.value().null_rows[2]), "Float[3,4,5]");
    EXPECT_EQ(render(cols[4].column), "Float[3,4,5]");
    EXPECT_TRUE(std::get<Float>(cols[0].column).values.borrowed());
    EXPECT_TRUE(std::get<Int>(cols[1].column).values.borrowed());
    EXPECT_TRUE(std::get<Float>(cols[4].column).values.borrowed());
    EXPECT_FALSE(std::get<Int>(cols[3].column).values.borrowed());  // widened from int32

    // A copy shares the loan; changing it copies the values first.
    Float changed = std::get<Float>(cols[0].column);
    changed.values[0] = 9.0;
    EXPECT_FALSE(changed.values.borrowed());
    EXPECT_EQ(render(Column{changed}), "Float[9,4.5,5.5]");
    EXPECT_EQ(render(cols[0].column), "Float[3.5,4.5,5.5]");
    Float grown = std::get<Float>(cols[0].column);  // at a position read from the loan
    // The const end() is a position in the borrowed buffer, and insert turns it into an index
    // before copying the values.
    grown.values.insert(std::as_const(grown.values).end(), 2, 7.0);
    EXPECT_EQ(render(Column{grown}), "Float[3.5,4.5,5.5,7,7]");
    // Assigning shares the loan, keeping the batch alive past the end of r.
    lent = cols[0].column;
  }
  EXPECT_GT(g_live, 0) << "the batch went while a column still reads it";
  EXPECT_EQ(render(lent), "Float[3.5,4.5,5.5]");
  // Dropping the last borrower releases the batch, bringing the counter to zero.
  lent = Float{};
  EXPECT_EQ(g_live, 0);

  // A null in the column, or a second batch, makes a copy.
  Spec with_null = table({prim<double>("g", {1, 2}, {1, 0})});
  auto copied = read_batch(with_null);
  ASSERT_TRUE(copied.ok());
  EXPECT_FALSE(std::get<Float>(copied.value().columns[0].column).values.borrowed());
  const Spec one = table({named("x", prim<double>("g", {1, 2}))});
  auto streamed = read_stream(one, {one, one});
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;
  EXPECT_EQ(render(streamed.value().columns[0].column), "Float[1,2,1,2]");
  EXPECT_FALSE(std::get<Float>(streamed.value().columns[0].column).values.borrowed());
}

TEST_F(ArrowImport, EmptyTables) {
  // Zero columns, with and without rows.
  auto r = read_batch(table({}, 4));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().columns.size(), 0u);
  EXPECT_EQ(r.value().n_rows, 4u);
  // Zero batches: every column empty, its kind from the schema.
  Spec schema = table({named("f", prim<double>("g", {})), named("s", utf8({})),
                       named("d", dict<int32_t>("i", {}, utf8({}))),
                       named("t", prim<int64_t>("tsn:UTC", {}))});
  r = read_stream(schema, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::string kinds;
  for (const NamedColumn& c : r.value().columns) kinds += render(c.column) + " ";
  // A dictionary column with no rows and no levels renders as u8, the default width.
  EXPECT_EQ(kinds, "Float[] Str[] CategoricalAdaptive[u8:|] DateTime[] ");
  // Zero-length batches with null buffers.
  Spec empty = schema;
  for (Spec& c : empty.children) {
    // Zero-length batches are accepted with every buffer pointer null.
    for (auto& b : c.buffers) b = std::nullopt;
  }
  r = read_stream(schema, {empty, empty});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().n_rows, 0u);
}

struct ErrorCase {
  const char* what;
  Spec column;
  const char* message;  // expected error text
};

TEST_F(ArrowImport, UnsupportedTypesNameTheCastThatWorks) {
  Spec decimal = prim<int64_t>("d:10,2", {1, 2});
  Spec binary = utf8({"a"});
  binary.format = "z";
  // A list: a null validity slot, a single int32 offset, and an empty int64 child.
  Spec list = Spec{
      "+l", "", "", 0, 0, 0, {std::nullopt, raw(std::vector<int32_t>{0})}, {prim<int64_t>("l", {})},
      {}};
  // Each message names the column and the Arrow format and suggests a cast. A uint64 value past
  // int64 fails with its row number, although the same value in a null slot read as 0 above.
  const ErrorCase cases[] = {
      {"decimal", decimal,
       "column `c0`: unsupported Arrow type d:10,2: cast it to float64 (or to utf8 to keep every "
       "digit)"},
      {"binary", binary,
       "column `c0`: unsupported Arrow type z: cast it to utf8 (string) if it holds text"},
      {"list", list,
       "column `c0`: unsupported Arrow type +l: cast it to utf8 (e.g. as JSON text), or explode it "
       "into rows"},
      {"time of day", prim<int64_t>("ttn", {1}),
       "column `c0`: unsupported Arrow type ttn: cast it to int64 (time since midnight in its "
       "unit) or to a timestamp"},
      {"dictionary of ints", dict<int32_t>("i", {0}, prim<int64_t>("l", {7})),
       "column `c0`: unsupported Arrow type dictionary<i,l>: cast it to its value type (decode the "
       "dictionary)"},
      {"uint64 past int64", prim<uint64_t>("L", {1, 9223372036854775808u}),
       "column `c0`: uint64 value 9223372036854775808 at row 1 does not fit a signed 64-bit Int: "
       "cast it to float64, or to int64 if values past 9223372036854775807 are errors"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_batch(table({c.column}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ImportErrorKind::kUnsupportedType);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The schema decides: an unsupported field fails a stream without batches too.
  auto r = read_stream(table({named("amount", decimal)}), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImportErrorKind::kUnsupportedType);
}

// Each case mutates a sound one-column table into one that breaks a rule.
TEST_F(ArrowImport, HostileArraysAreErrorsNotReads) {
  // Applies mutate to a copy of the sound Spec, so every case starts from the same base.
  auto with = [](Spec s, auto mutate) {
    mutate(s);
    return s;
  };
  Spec ints = prim<int64_t>("l", {1, 2, 3});
  Spec text = utf8({"ab", "c", "d"});
  Spec view = views({"a string view longer than twelve", "b", "c"});
  Spec codes = dict<int32_t>("i", {0, 1, 0}, utf8({"x", "y"}));
  // Messages are matched as substrings, and each one must also begin with the column name.
  const ErrorCase cases[] = {
      {"negative length", with(ints, [](Spec& s) { s.length = -1; }),
       "length -1 / offset 0 out of range"},
      {"negative offset", with(ints, [](Spec& s) { s.offset = -3; }), "out of range"},
      {"huge length", with(ints, [](Spec& s) { s.length = INT64_MAX; }), "out of range"},
      {"shorter than the table", with(ints, [](Spec& s) { s.length = 2; }),
       "length 2 shorter than the 3 rows the table needs"},
      {"offset past the end",
       with(ints,
            [](Spec& s) {
              s.offset = 1;
              s.length = 2;
            }),
       "shorter than the 3 rows"},
      {"null_count past length", with(ints, [](Spec& s) { s.null_count = 4; }),
       "null_count 4 out of range"},
      {"nulls without a bitmap", with(ints, [](Spec& s) { s.null_count = 1; }),
       "null_count is 1 but the validity bitmap is missing"},
      {"missing data buffer", with(ints, [](Spec& s) { s.buffers[1] = std::nullopt; }),
       "buffer 1 missing"},
      {"too few buffers", with(ints, [](Spec& s) { s.buffers.pop_back(); }),
       "1 buffers where the type has 2"},
      {"offsets decrease",
       with(text,
            [](Spec& s) {
              // Offsets 0,2,1 decrease between rows 1 and 2, so the error names row 1.
              s.buffers[1] = raw(std::vector<int32_t>{0, 2, 1, 4});
            }),
       "string offsets decrease at row 1"},
      {"negative offsets",
       with(text,
            [](Spec& s) {
              s.buffers[1] = raw(std::vector<int32_t>{-4, 2, 3, 4});
            }),
       "negative string offset"},
      {"missing string data", with(text, [](Spec& s) { s.buffers[2] = std::nullopt; }),
       "string data buffer missing"},
      {"invalid UTF-8", with(text, [](Spec& s) { s.buffers[2] = std::string("a\xc3(d", 4); }),
       "row 0 is not UTF-8"},
      // Each piece alone is cut mid-character although the block is valid.
      {"UTF-8 split inside a character",
       with(text,
            [](Spec& s) {
              s.buffers[1] = raw(std::vector<int32_t>{0, 2, 3, 4});
              s.buffers[2] = std::string("a\xc3\xa9z");
            }),
       "row 0 is not UTF-8"},
      {"overlong UTF-8", with(text, [](Spec& s) { s.buffers[2] = std::string("\xc0\xafzd"); }),
       "is not UTF-8"},
      {"surrogate in UTF-8",
       with(text,
            [](Spec& s) {
              // Row 0 holds all three bytes. The lead byte ED allows only 80 to 9F as its second
              // byte, so A0 fails.
              s.buffers[1] = raw(std::vector<int32_t>{0, 3, 3, 3});
              s.buffers[2] = std::string("\xed\xa0\x80");
            }),
       "row 0 is not UTF-8"},
      {"view names a missing buffer",
       with(view, [](Spec& s) { s.buffers.erase(s.buffers.begin() + 2); }),
       "names data buffer 0 of 0"},
      {"view past its buffer",
       with(view, [](Spec& s) { s.buffers.back() = raw(std::vector<int64_t>{10}); }),
       "string view at row 0 reaches past its data buffer"},
      {"dictionary code past the dictionary",
       with(codes,
            [](Spec& s) {
              s.buffers[1] = raw(std::vector<int32_t>{0, 2, 0});
            }),
       "dictionary code 2 at row 1 past the dictionary's 2 entries"},
      {"negative dictionary code",
       with(codes,
            [](Spec& s) {
              s.buffers[1] = raw(std::vector<int32_t>{0, -1, 0});
            }),
       "negative dictionary code at row 1"},
      {"dictionary missing", with(codes, [](Spec& s) { s.dictionary.clear(); }),
       ""},  // schema differs
      {"malformed metadata",
       with(codes, [](Spec& s) { s.metadata = raw(std::vector<int32_t>{-1}); }),
       "field metadata holds a pair count of -1"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    Spec t = table({c.column}, 3);
    // This case needs a schema from the unmutated Spec, so it builds both structs itself.
    if (std::string(c.what) == "dictionary missing") {
      // The schema still says dictionary; the array has none.
      ArrowSchema schema;
      fill_schema(&schema, table({codes}));
      ArrowArray array;
      fill_array(&array, t);
      auto r = import_struct_array(&schema, &array);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ImportErrorKind::kInvalidData);
      EXPECT_NE(r.error().message.find("dictionary array missing"), std::string::npos)
          << r.error().message;
      continue;
    }
    auto r = read_batch(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ImportErrorKind::kInvalidData);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("column `c0`", 0), 0u) << r.error().message;
  }
}

TEST_F(ArrowImport, HostileTablesAndStreams) {
  // Batch child count differs from the schema.
  Spec two = table({prim<int64_t>("l", {1}), prim<int64_t>("l", {2})});
  auto r = read_stream(table({prim<int64_t>("l", {1})}), {two});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "invalid Arrow record batch (batch 0): 2 children for 1 schema fields");
  // A table that is not a struct.
  r = read_batch(prim<int64_t>("l", {1}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "a table must be an Arrow struct of columns (format +s), got format l: pass a table or "
            "record batch, not a single column");
  // Released or missing inputs are errors; nothing is called on them.
  EXPECT_FALSE(import_stream(nullptr).ok());
  EXPECT_FALSE(import_struct_array(nullptr, nullptr).ok());
  // A zero-initialised stream has a null release pointer, so it counts as already released.
  ArrowArrayStream released{};
  EXPECT_EQ(import_stream(&released).error().message,
            "invalid Arrow stream: missing or already released");
  // The schema is released even when the array is missing.
  ArrowSchema schema;
  fill_schema(&schema, table({}));
  EXPECT_FALSE(import_struct_array(&schema, nullptr).ok());
  EXPECT_EQ(schema.release, nullptr);
}

TEST_F(ArrowImport, ProducerErrorsStopTheStreamAndReleaseEverything) {
  Spec b = table({named("x", prim<int64_t>("l", {1, 2}))});
  // With fail_at 2, batches 0 and 1 are read before get_next fails.
  auto r = read_stream(b, {b, b, b}, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImportErrorKind::kStream);
  EXPECT_EQ(r.error().message, "Arrow stream failed reading batch 2: producer gave up at batch 2");
  // An invalid later batch releases the earlier ones too (checked by TearDown).
  Spec bad = b;
  // The child is now shorter than the struct's 2 rows, in batch 1.
  bad.children[0].length = 1;
  r = read_stream(b, {b, bad});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "column `x` (batch 1): invalid Arrow array: length 1 shorter than the 2 rows the table "
            "needs");
}

TEST_F(ArrowImport, OnlyTheNamedFieldsAreRead) {
  // The skipped field's type is unsupported and its array broken: neither is looked at.
  Spec broken = prim<int64_t>("d:5,1", {1});
  broken.length = -1;
  Spec t = table(
      {named("a", prim<int64_t>("l", {1, 2})), named("skip", broken), named("b", utf8({"x", "y"}))},
      2);
  ArrowArrayStream s = make_stream(t, {t});
  ImportOptions only;
  // Columns come back in schema order, a then b, whatever order only_fields lists them in.
  only.only_fields = std::vector<std::string>{"b", "a"};
  auto r = import_stream(&s, only);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().columns.size(), 2u);
  EXPECT_EQ(r.value().columns[0].name, "a");
  EXPECT_EQ(render(r.value().columns[1].column), "Str[x,y]");
}

TEST_F(ArrowImport, SchemaOnlyReadListsEveryFieldFormat) {
  ArrowArrayStream s = make_stream(
      table({named("t", prim<int64_t>("tsu:UTC", {})), named("d", prim<int64_t>("d:5,1", {}))}),
      {});
  // Reads only the schema and releases the stream. An unsupported format such as d:5,1 is listed,
  // not rejected.
  auto r = import_stream_schema(&s);
  EXPECT_EQ(s.release, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].name, "t");
  EXPECT_EQ(r.value()[0].format, "tsu:UTC");
  EXPECT_EQ(r.value()[1].format, "d:5,1");
}

}  // namespace
}  // namespace qev_data::arrow

namespace qev_data::arrow {
namespace {

TEST_F(ArrowImport, ProgressHookSeesEveryRowAndMayStopTheImport) {
  const size_t n = 150000;  // more than two row blocks
  std::vector<int64_t> ints(n, 7);
  std::vector<int32_t> codes(n, 1);
  Spec t = table({prim<int64_t>("l", ints), dict<int32_t>("i", codes, utf8({"a", "b"}))});
  uint64_t rows = 0;
  int calls = 0;
  ArrowArrayStream s = make_stream(t, {t, t});
  ImportOptions counting;
  counting.progress = [&](uint64_t k) {
    rows += k;
    ++calls;
  };
  auto r = import_stream(&s, counting);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The counts add up to every row of both columns in both batches: 2 × 2 × n.
  EXPECT_EQ(rows, 2 * 2 * n);
  // Twelve calls: three row blocks for each of the two columns in each of the two batches.
  EXPECT_EQ(calls, 2 * 2 * 3);
  EXPECT_EQ(render(r.value().columns[1].column).substr(0, 28), "CategoricalAdaptive[u8:1,1,1");

  struct Stop {};
  ArrowArrayStream s2 = make_stream(t, {t, t});
  ImportOptions stopping;
  // The hook's exception reaches the caller, and the stream and every batch must still be
  // released.
  stopping.progress = [](uint64_t) { throw Stop{}; };
  EXPECT_THROW(import_stream(&s2, stopping), Stop);
  EXPECT_EQ(s2.release, nullptr);  // and every batch: TearDown counts them
}

}  // namespace
}  // namespace qev_data::arrow

namespace qev_data::arrow {
namespace {

TEST_F(ArrowImport, ErrorsNameTheTableRow) {
  // Row 2 of batch 1 is table row 5; a row past the first row block too.
  Spec good = table({named("s", utf8({"a", "b", "c"}))});
  Spec bad = table({named("s", utf8({"a", "b", std::string("\xff")}))});
  auto r = read_stream(good, {good, bad});
  ASSERT_FALSE(r.ok());
  // Batch 0 holds three rows, so row 2 of batch 1 is table row 5.
  EXPECT_EQ(r.error().message, "column `s` (batch 1): invalid Arrow array: row 5 is not UTF-8");
  std::vector<int32_t> codes(70000, 0);
  codes[69999] = 3;
  r = read_batch(table({named("d", dict<int32_t>("i", codes, utf8({"x"})))}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "column `d`: invalid Arrow array: dictionary code 3 at row 69999 past the "
            "dictionary's 1 entries");
}

}  // namespace
}  // namespace qev_data::arrow

namespace qev_data::arrow {
namespace {

// Columns longer than several row blocks, sliced at odd offsets, with nulls
// from their own bitmap and (second pass) from the batch's: every row must
// land where a plain per-row reading puts it.
TEST_F(ArrowImport, RowBlocksJoinSeamlessly) {
  std::mt19937_64 rng(11);
  const int64_t n = 140000;        // > 2 row blocks
  const int64_t child_offset = 3;  // buffers start 3 elements in
  const int64_t batch_offset = 5;  // the batch starts 5 elements into each child
  // rows leaves two spare elements after the slice: 140000 − 3 − 5 − 2 = 139990.
  const int64_t rows = n - child_offset - batch_offset - 2;
  std::vector<int> valid(n);
  std::vector<int32_t> ints(n);
  std::vector<int> bits(n);
  std::vector<std::string> text(n);
  std::vector<int16_t> codes(n);
  std::vector<std::string> levels;
  for (int k = 0; k < 50; ++k) levels.push_back("level " + std::to_string(k) + "\xc3\xa9");
  const char* words[] = {"", "a", "caf\xc3\xa9", "\xe6\x9d\xb1\xe4\xba\xac", "a longer value here"};
  for (int64_t i = 0; i < n; ++i) {
    // About one row in seven is null in each column's own bitmap.
    valid[i] = rng() % 7 != 0;
    ints[i] = static_cast<int32_t>(rng());
    bits[i] = static_cast<int>(rng() & 1);
    text[i] = words[rng() % 5];
    codes[i] = static_cast<int16_t>(rng() % 50);
  }
  for (const bool parent_nulls : {false, true}) {
    SCOPED_TRACE(parent_nulls ? "batch nulls" : "own nulls only");
    // Empty null slots (the block copy) unless the batch's nulls hide filled rows.
    std::vector<std::string> slots = text;
    for (int64_t i = 0; i < n; ++i) {
      if (!valid[i]) slots[i].clear();
    }
    std::vector<int> parent(n, 1);
    if (parent_nulls) {
      // About one row in five is made null by the struct's bitmap.
      for (int64_t i = 0; i < n; ++i) parent[i] = rng() % 5 != 0;
    }
    std::vector<Spec> cols = {prim<int32_t>("i", ints, valid), bools(bits, valid),
                              utf8(slots, valid), views(slots, valid),
                              dict<int16_t>("s", codes, utf8(levels), valid)};
    for (Spec& c : cols) {
      c.offset = child_offset;
      c.length = n - child_offset;
    }
    Spec t = table(cols, rows);
    t.offset = batch_offset;
    if (parent_nulls) {
      t.buffers[0] = bitmap(parent);
      // A null_count of −1 makes the import read the struct bitmap.
      t.null_count = -1;
    }
    auto r = read_batch(t);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const ImportedTable& got = r.value();
    std::vector<uint64_t> want_nulls;
    std::vector<int64_t> want_ints;
    std::vector<uint8_t> want_bits;
    std::vector<std::string> want_text;
    for (int64_t row = 0; row < rows; ++row) {
      // A child element index adds the child offset to the batch offset; the struct bitmap uses
      // only the batch offset.
      const int64_t e = child_offset + batch_offset + row;
      const bool ok = valid[e] && parent[batch_offset + row];
      if (!ok) want_nulls.push_back(static_cast<uint64_t>(row));
      want_ints.push_back(ok ? ints[e] : 0);
      want_bits.push_back(ok ? static_cast<uint8_t>(bits[e]) : 0);
      want_text.push_back(ok ? text[e] : "");
    }
    EXPECT_EQ(std::get<Int>(got.columns[0].column).values, want_ints);
    EXPECT_EQ(std::get<Bool>(got.columns[1].column).values, want_bits);
    for (size_t c : {2, 3}) {
      const Str& s = std::get<Str>(got.columns[c].column);
      ASSERT_EQ(s.size(), want_text.size());
      for (size_t row = 0; row < s.size(); ++row) {
        // Stops at the first mismatch so a broken seam reports one row, not thousands.
        if (s[row] != want_text[row]) {
          ADD_FAILURE() << "column " << c << " row " << row;
          break;
        }
      }
    }
    const ByteDict& d = std::get<CategoricalAdaptive>(got.columns[4].column).dict();
    ASSERT_EQ(d.size(), static_cast<size_t>(rows));
    for (int64_t row = 0; row < rows; ++row) {
      const int64_t e = child_offset + batch_offset + row;
      const bool ok = valid[e] && parent[batch_offset + row];
      const std::string want = ok ? levels[static_cast<size_t>(codes[e])] : "";
      if (d.row_bytes(static_cast<size_t>(row)) != want) {
        ADD_FAILURE() << "dictionary row " << row;
        break;
      }
    }
    for (size_t c = 0; c < got.columns.size(); ++c) {
      EXPECT_EQ(got.null_rows[c], want_nulls) << "column " << c;
    }
  }
}

}  // namespace
}  // namespace qev_data::arrow

namespace qev_data::arrow {
namespace {

// Random arrays that stay inside the buffers they declare (the one thing the
// C data interface cannot let a reader check) but otherwise break any rule:
// offsets out of order or negative, random bytes, codes and views past their
// targets, nulls counted wrong. Every one must come back as a table or an
// error, with everything released; under the sanitizers, without a read
// outside a buffer.
TEST_F(ArrowImport, RandomArraysInsideTheirBuffersNeverReadOutside) {
  std::mt19937_64 rng(2024);
  // Uniform pick in [0, n); n is always at least 1 at every call below.
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  auto bytes = [&](size_t n) {
    std::string out(n, '\0');
    // About a quarter of the bytes are random and the rest are a to c, so both valid and invalid
    // UTF-8 occur.
    for (char& c : out) c = static_cast<char>(pick(4) == 0 ? rng() : 'a' + pick(3));
    return out;
  };
  int tables = 0;
  int errors = 0;
  for (int round = 0; round < 3000; ++round) {
    const int64_t len = pick(40);
    const int64_t data_len = pick(64);
    // len + 4 entries cover the largest child offset, 3, plus len rows, as every buffer below
    // does.
    std::vector<int> valid(len + 4);
    for (int& v : valid) v = pick(4) != 0;
    Spec col;
    switch (pick(5)) {
      case 0: {  // utf8: offsets within [−2, data_len], in any order
        std::vector<int32_t> offsets(len + 5);
        int32_t at = 0;
        for (int32_t& o : offsets) {
          // One offset in eight jumps to a value in [−2, data_len]. The rest grow by 0 to 3,
          // capped at data_len, so every offset stays inside the data buffer.
          o = pick(8) == 0 ? static_cast<int32_t>(pick(data_len + 3)) - 2 : at;
          at =
              std::min<int32_t>(static_cast<int32_t>(data_len), at + static_cast<int32_t>(pick(4)));
        }
        col = Spec{"u", "", "", len, 0, 0, {std::nullopt, raw(offsets), bytes(data_len)}, {}, {}};
        break;
      }
      case 1: {  // utf8_view: lengths, buffer indexes and offsets at random
        std::string views_bytes;
        for (int64_t i = 0; i < len + 4; ++i) {
          // Length in [−2, 27], random prefix, buffer index in [−1, 1], offset in [−3, 66].
          int32_t v[4] = {static_cast<int32_t>(pick(30)) - 2, static_cast<int32_t>(rng()),
                          static_cast<int32_t>(pick(3)) - 1, static_cast<int32_t>(pick(70)) - 3};
          views_bytes.append(reinterpret_cast<const char*>(v), 16);
        }
        col =
            Spec{"vu",
                 "",
                 "",
                 len,
                 0,
                 0,
                 {std::nullopt, views_bytes, bytes(data_len), raw(std::vector<int64_t>{data_len})},
                 {},
                 {}};
        break;
      }
      case 2: {  // dictionary codes at random against a dictionary of random text
        std::vector<int16_t> codes(len + 4);
        // Codes in [−2, 9] against 6 levels, so some codes are negative and some are past the
        // dictionary.
        for (int16_t& c : codes) c = static_cast<int16_t>(pick(12) - 2);
        std::vector<std::string> levels;
        for (int k = 0; k < 6; ++k) levels.push_back(bytes(static_cast<size_t>(pick(4))));
        col = dict<int16_t>("s", codes, utf8(levels));
        col.length = len;
        break;
      }
      case 3: {  // bools and uint64 past int64
        std::vector<uint64_t> v(len + 4);
        // One value in three is a full 64-bit random value, which can pass int64; the rest are
        // shifted to fit.
        for (uint64_t& x : v) x = pick(3) == 0 ? rng() : rng() >> 1;
        col = prim<uint64_t>("L", v);
        col.length = len;
        break;
      }
      default: {
        col = bools(std::vector<int>(len + 4, 1));
        col.length = len;
        break;
      }
    }
    col.offset = pick(4);
    // Keeps offset + len within the len + 4 elements every buffer was built for.
    if (col.offset + len > len + 4) col.offset = 0;
    // Views keep their null validity slot half the time; every other kind always gets a bitmap.
    if (col.format != "vu" || pick(2) == 0) {
      col.buffers[0] = bitmap(valid);
      // A null_count in [−1, len], so it may be right, wrong or unknown.
      col.null_count = pick(len + 2) - 1;  // right, wrong or unknown
    }
    // Struct rows are capped so the struct never asks for more rows than the child holds past its
    // offset.
    Spec t = table({col}, std::max<int64_t>(0, len - col.offset));
    auto r = read_batch(t);
    ++(r.ok() ? tables : errors);
    if (r.ok()) {
      ASSERT_EQ(r.value().columns.size(), 1u);
      if (const auto* s = std::get_if<Str>(&r.value().columns[0].column)) {
        for (size_t i = 0; i < s->size(); ++i) {
          const std::string_view v = (*s)[i];
          // Any Str that comes back must hold valid UTF-8 in every row.
          ASSERT_TRUE(valid_utf8(v.data(), v.size())) << "round " << round;
        }
      }
    }
    // Each round must release every struct it made before the next round starts.
    ASSERT_EQ(g_live, 0) << "round " << round;
  }
  // Both outcomes are exercised.
  EXPECT_GT(tables, 500);
  EXPECT_GT(errors, 500);
}

}  // namespace
}  // namespace qev_data::arrow
