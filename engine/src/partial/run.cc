// Runs: their record encoding, in memory and in spill files, the writer that
// builds them, the reader that walks one and the cursor that merges many.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include "partial/run_codec.h"
#include "run/control.h"

namespace qev::partial {

namespace {

// Holds 64 KiB: the size of a reader's file buffer and the point at which a file-backed writer
// flushes its encoded entries.
constexpr size_t kFileBuffer = 1 << 16;

// Reads errno when the message is built, so it has to be called right after the failing call,
// before anything else can change errno.
std::string io_error(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// A new file under `dir` that no other run uses, opened for writing.
std::FILE* create_spill_file(const std::filesystem::path& dir, std::filesystem::path& path) {
  // Each name joins the process id, a per-process random salt cut to six digits and a shared
  // atomic counter, so threads of one process never pick the same name; a clash with another
  // process is caught by O_EXCL and retried with the next number, up to 100 times.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  std::error_code ec;
  // An error here is ignored: a directory that cannot be made shows up as the open below failing.
  std::filesystem::create_directories(dir, ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t n = counter.fetch_add(1);
    path = dir / ("qev-run-" + std::to_string(::getpid()) + "-" + std::to_string(salt % 1000000) +
                  "-" + std::to_string(n) + ".bin");
    // O_EXCL makes the call fail rather than open a file that already exists, and mode 0600 leaves
    // it readable only by its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw StateIoError(io_error("cannot create spill file", path));
    }
    // On failure the descriptor is closed and the empty file removed before throwing, so nothing
    // is left behind.
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
      ::close(fd);
      std::filesystem::remove(path, ec);
      throw StateIoError(io_error("cannot open spill file", path));
    }
    return f;
  }
  throw StateIoError("cannot create a spill file under " + dir.string());
}

// Writes `data` to `f`; StateError naming `path` on failure.
void write_all(std::FILE* f, std::string_view data, const std::filesystem::path& path) {
  // Empty data skips fwrite; a short write throws StateIoError naming the file.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    throw StateIoError(io_error("cannot write spill file", path));
  }
}

}  // namespace

// The spill file lives as long as the body does, and bodies are shared, so a reader holding the
// body keeps the file in place; removal errors are swallowed so that destruction never throws.
Run::Body::~Body() {
  if (!file.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

// ---- encoding -------------------------------------------------------------------------

void encode_entry(std::string& out, std::string_view prev_key, const Entry& entry) {
  // The shared count is the whole common prefix, byte by byte: after "apple", the key "apply" is
  // written as shared 4 and suffix "y". Rows [3, 4, 10] are written as 3, 0, 5.
  const std::string_view key = entry.key;
  const size_t limit = std::min(prev_key.size(), key.size());
  size_t shared = 0;
  while (shared < limit && prev_key[shared] == key[shared]) ++shared;
  put_varint(out, shared);
  put_varint(out, key.size() - shared);
  out.append(key.substr(shared));
  put_varint(out, entry.count);
  put_varint(out, entry.masked);
  put_varint(out, entry.rows.size());
  for (size_t i = 0; i < entry.rows.size(); ++i) {
    put_varint(out, i == 0 ? entry.rows[0] : entry.rows[i] - entry.rows[i - 1] - 1);
  }
}

// Word-at-a-time multiply-rotate over the bytes, then the length, then a
// final avalanche: every byte and its position count.
namespace {
// Multiplier of the word step; each step xors the word into the state, multiplies and rotates left
// by 29.
constexpr uint64_t kSumMul = 0x9E3779B97F4A7C15ULL;
inline uint64_t sum_step(uint64_t h, uint64_t w) { return std::rotl((h ^ w) * kSumMul, 29); }
}  // namespace

// Bytes left over from an earlier piece are topped up to a full word first, so words line up with
// the whole stream rather than with each piece: add("abc") then add("defghij") hashes "abcdefgh"
// as one word and keeps "ij" pending, as one add("abcdefghij") would.
void Checksum::add(std::string_view data) {
  length_ += data.size();
  size_t i = 0;
  if (n_pending_ > 0) {
    while (n_pending_ < 8 && i < data.size()) pending_[n_pending_++] = data[i++];
    if (n_pending_ < 8) return;
    uint64_t w;
    std::memcpy(&w, pending_, 8);
    h_ = sum_step(h_, w);
    n_pending_ = 0;
  }
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    h_ = sum_step(h_, w);
  }
  while (i < data.size()) pending_[n_pending_++] = data[i++];
}

// Const, so it can be called at any point without changing the running state; pending bytes form a
// little-endian tail word padded with zeros, and xoring in the length keeps streams that differ
// only by trailing zero bytes apart.
uint64_t Checksum::finish() const {
  uint64_t tail = 0;
  for (size_t k = 0; k < n_pending_; ++k) {
    tail |= static_cast<uint64_t>(static_cast<uint8_t>(pending_[k])) << (8 * k);
  }
  uint64_t h = sum_step(h_, tail);
  h ^= length_;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t checksum64(std::string_view data) {
  Checksum sum;
  sum.add(data);
  return sum.finish();
}

// ---- reading --------------------------------------------------------------------------

RunReader::RunReader(const Run& run, uint64_t max_rows)
    : body_(RunAccess::body(run)), max_rows_(max_rows) {
  entries_left_ = body_->entries;
  if (body_->file.empty()) {
    p_ = body_->bytes.data();
    end_ = p_ + body_->bytes.size();
    where_ = "run";
    return;
  }
  where_ = "spill file " + body_->file.string();
  file_ = std::fopen(body_->file.c_str(), "rb");
  if (file_ == nullptr) throw StateIoError(io_error("cannot open spill file", body_->file));
  file_left_ = body_->size;
  buffer_.resize(kFileBuffer);
  p_ = end_ = buffer_.data();
}

// Without a body or a file, so no refill and no checksum check take place; the bytes are read
// where they are.
RunReader::RunReader(std::string_view bytes, uint64_t entries, uint64_t max_rows)
    : p_(bytes.data()),
      end_(bytes.data() + bytes.size()),
      entries_left_(entries),
      max_rows_(max_rows),
      where_("run") {}

// The file handle is taken with exchange so only one destructor closes it; p_ and end_ stay valid
// because a moved vector keeps its storage.
RunReader::RunReader(RunReader&& o) noexcept
    : body_(std::move(o.body_)),
      file_(std::exchange(o.file_, nullptr)),
      buffer_(std::move(o.buffer_)),
      file_left_(o.file_left_),
      p_(o.p_),
      end_(o.end_),
      entries_left_(o.entries_left_),
      max_rows_(o.max_rows_),
      where_(std::move(o.where_)),
      key_(std::move(o.key_)),
      first_(o.first_),
      sum_(o.sum_) {}

RunReader::~RunReader() {
  if (file_ != nullptr) std::fclose(file_);
}

// Unread bytes are moved to the front, then as much as fits is read. A wanted size larger than the
// buffer grows it, but never past what the file still holds. Only newly read bytes go to the
// checksum, so every file byte enters it once, in order.
void RunReader::refill(size_t n) {
  if (file_left_ == 0) return;
  const size_t have = static_cast<size_t>(end_ - p_);
  if (n > buffer_.size()) {
    // One key longer than the buffer: grow to it (bounded by the file).
    const uint64_t need = std::min<uint64_t>(n, have + file_left_);
    std::vector<char> bigger(static_cast<size_t>(need));
    std::memcpy(bigger.data(), p_, have);
    buffer_.swap(bigger);
  } else if (have > 0) {
    std::memmove(buffer_.data(), p_, have);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - have, file_left_));
  const size_t got = std::fread(buffer_.data() + have, 1, want, file_);
  if (got != want) throw StateIoError(io_error("cannot read", body_->file));
  sum_.add(std::string_view(buffer_.data() + have, got));
  file_left_ -= got;
  p_ = buffer_.data();
  end_ = p_ + have + got;
}

// Takes up to ten bytes; at shift 63 only 0 or 1 fits, and a continuation there is rejected. A
// final zero byte after the first is refused so that each number has one encoding: 300 must be
// 0xAC 0x02.
uint64_t RunReader::long_varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p_ == end_) throw StateError(where_ + ": truncated entry");
    const uint8_t b = static_cast<uint8_t>(*p_++);
    if (shift == 63 && b > 1) throw StateError(where_ + ": number out of range");
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      if (b == 0 && shift > 0) throw StateError(where_ + ": number not minimally encoded");
      return v;
    }
  }
  throw StateError(where_ + ": number out of range");
}

// After the last entry, fill(1) forces one more read so leftover bytes are detected; the checksum
// is compared only for file runs, once every byte has been read.
bool RunReader::next(Entry& entry) {
  if (entries_left_ == 0) {
    fill(1);
    if (p_ != end_ || file_left_ != 0) throw StateError(where_ + ": bytes after the last entry");
    if (file_ != nullptr && sum_.finish() != body_->checksum) {
      throw StateError(where_ + " was altered since it was written (checksum mismatch)");
    }
    return false;
  }
  --entries_left_;
  const uint64_t shared = varint();
  const uint64_t suffix = varint();
  if (shared > key_.size()) throw StateError(where_ + ": key prefix longer than the last key");
  // The suffix is capped before the cast so a huge value cannot wrap; the bounds check that
  // follows rejects it.
  fill(static_cast<size_t>(std::min<uint64_t>(suffix, SIZE_MAX / 2)));
  if (suffix > static_cast<uint64_t>(end_ - p_)) throw StateError(where_ + ": truncated key");
  // Keys strictly ascend and `shared` is their whole common prefix: the
  // first new byte is greater than the last key's byte at that position, or
  // the last key ends there and the new one is longer.
  if (!first_) {
    // After "abc", shared 2 with next byte 'd' gives "abd", and shared 3 with a non-empty suffix
    // gives a longer key; an empty suffix, or a byte equal to the old one at the shared position,
    // is rejected.
    const bool ascends =
        suffix > 0 &&
        (shared == key_.size() || static_cast<uint8_t>(*p_) > static_cast<uint8_t>(key_[shared]));
    if (!ascends) throw StateError(where_ + ": keys not ascending");
  }
  first_ = false;
  key_.resize(static_cast<size_t>(shared));
  key_.append(p_, static_cast<size_t>(suffix));
  p_ += suffix;
  entry.key.assign(key_);
  entry.count = varint();
  entry.masked = varint();
  const uint64_t n_rows = varint();
  // Checked before any row is decoded, so a hostile count cannot drive the loop beyond the bound.
  if (n_rows > max_rows_) throw StateError(where_ + ": more rows than kept");
  entry.rows.clear();
  uint64_t row = 0;
  for (uint64_t i = 0; i < n_rows; ++i) {
    const uint64_t v = varint();
    if (i == 0) {
      row = v;
    } else {
      // The gap plus one must not carry the row past the largest uint64 value.
      if (v >= std::numeric_limits<uint64_t>::max() - row) {
        throw StateError(where_ + ": row number out of range");
      }
      row += v + 1;
    }
    entry.rows.push_back(row);
  }
  return true;
}

// ---- runs -----------------------------------------------------------------------------

Run::Run() : body_(std::make_shared<const Body>()) {}

// Built in memory; keys out of strict ascending order make add throw.
Run Run::from_entries(std::span<const Entry> entries) {
  RunWriter writer;
  for (const Entry& e : entries) writer.add(e);
  return writer.finish();
}

uint64_t Run::entries() const { return body_->entries; }
uint64_t Run::byte_size() const { return body_->size; }
bool Run::spilled() const { return !body_->file.empty(); }

// Does nothing for a run that is already spilled or empty. A fresh body replaces the old one, so
// readers sharing the in-memory bytes keep them. On a write or close failure, the new body goes
// out of scope and removes the file.
void Run::spill(const std::filesystem::path& dir) {
  if (spilled() || body_->entries == 0) return;
  auto body = std::make_shared<Body>();
  std::FILE* f = create_spill_file(dir, body->file);
  bool ok = std::fwrite(body_->bytes.data(), 1, body_->bytes.size(), f) == body_->bytes.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw StateIoError(io_error("cannot write spill file", body->file));
  body->entries = body_->entries;
  body->size = body_->size;
  body->most_rows = body_->most_rows;
  // Computed in one piece; Checksum gives the same value as the reader's piece-by-piece sum.
  body->checksum = checksum64(body_->bytes);
  body_ = std::move(body);
}

// ---- writer ---------------------------------------------------------------------------

struct RunWriter::Impl {
  std::shared_ptr<Run::Body> body = std::make_shared<Run::Body>();
  std::FILE* file = nullptr;
  std::string buffer;  // encoded entries not yet written (file) or all (memory)
  std::string prev_key;
  bool any = false;
  Checksum sum;  // of the bytes written to the file

  // An unfinished file is only closed here; the body, when destroyed, removes it.
  ~Impl() {
    if (file != nullptr) std::fclose(file);  // an unfinished file goes with the body
  }
};

// Without a directory the run is kept in memory.
RunWriter::RunWriter(const std::filesystem::path* dir) : impl_(std::make_unique<Impl>()) {
  if (dir != nullptr) impl_->file = create_spill_file(*dir, impl_->body->file);
}

RunWriter::~RunWriter() = default;

// Keys must strictly ascend against the previous one. The body's size and entry count grow as
// entries are encoded. A file-backed writer flushes once the buffer reaches kFileBuffer, adding
// the same bytes to the checksum.
void RunWriter::add(const Entry& entry) {
  Impl& w = *impl_;
  if (w.any && !(std::string_view(w.prev_key) < std::string_view(entry.key))) {
    throw StateError("run entries must have strictly ascending keys");
  }
  const size_t before = w.buffer.size();
  encode_entry(w.buffer, w.any ? std::string_view(w.prev_key) : std::string_view(), entry);
  w.body->size += w.buffer.size() - before;
  ++w.body->entries;
  w.body->most_rows = std::max<uint64_t>(w.body->most_rows, entry.rows.size());
  w.prev_key.assign(entry.key);
  w.any = true;
  if (w.file != nullptr && w.buffer.size() >= kFileBuffer) {
    write_all(w.file, w.buffer, w.body->file);
    w.sum.add(w.buffer);
    w.buffer.clear();
  }
}

// The writer is reset afterwards, so the same object can build another run from scratch.
Run RunWriter::finish() {
  Impl& w = *impl_;
  if (w.file != nullptr) {
    write_all(w.file, w.buffer, w.body->file);
    w.sum.add(w.buffer);
    w.body->checksum = w.sum.finish();
    std::FILE* f = std::exchange(w.file, nullptr);
    if (std::fclose(f) != 0) throw StateIoError(io_error("cannot write spill file", w.body->file));
    w.buffer.clear();
    w.buffer.shrink_to_fit();
  } else {
    w.buffer.shrink_to_fit();
    w.body->bytes = std::move(w.buffer);
  }
  Run run = RunAccess::make(std::move(w.body));
  impl_ = std::make_unique<Impl>();
  return run;
}

// ---- cursor ---------------------------------------------------------------------------

struct Cursor::Impl {
  // `keep` caps the rows of each output entry; a keep of 0 drops every row.
  size_t keep = 0;
  std::vector<RunReader> readers;
  std::vector<Entry> heads;
  std::vector<uint64_t> prefix;  // of each head's key: its first 8 bytes, big-endian
  std::vector<uint32_t> heap;    // readers with a head, min-heap by head key
  Entry out;
  std::vector<uint64_t> scratch;

  // Big-endian with zero padding, so unequal prefixes order the keys as the bytes do ("a" below
  // "a\x01"); equal prefixes fall back to comparing whole keys.
  static uint64_t prefix_of(const std::string& key) {
    uint64_t v = 0;
    const size_t n = std::min<size_t>(8, key.size());
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(key[i])} << (56 - 8 * i);
    return v;
  }
  bool less(uint32_t a, uint32_t b) const {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    return heads[a].key < heads[b].key;
  }
  // Reads reader i's next head; false at its end.
  bool advance(uint32_t i) {
    if (!readers[i].next(heads[i])) return false;
    prefix[i] = prefix_of(heads[i].key);
    return true;
  }
  // Moves the entry at `at` down past smaller children, filling the hole, until the heap order
  // holds.
  void sift_down(size_t at) {
    const size_t n = heap.size();
    const uint32_t moving = heap[at];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && less(heap[child + 1], heap[child])) ++child;
      if (!less(heap[child], moving)) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = moving;
  }
  // The top reader moves on: its new head sinks to its place, or it leaves.
  void advance_top() {
    if (!advance(heap[0])) {
      heap[0] = heap.back();
      heap.pop_back();
      if (heap.empty()) return;
    }
    sift_down(0);
  }
  // Merges `rows` (ascending) into out.rows, keeping the smallest `keep`.
  void merge_rows(const std::vector<uint64_t>& rows) {
    if (rows.empty()) return;
    scratch.clear();
    size_t a = 0, b = 0;
    while (scratch.size() < keep && (a < out.rows.size() || b < rows.size())) {
      if (b == rows.size() || (a < out.rows.size() && out.rows[a] <= rows[b])) {
        scratch.push_back(out.rows[a++]);
      } else {
        scratch.push_back(rows[b++]);
      }
    }
    out.rows.swap(scratch);
  }
};

// Only runs with entries get a reader; each reads its first head, then the heap is built
// bottom-up.
Cursor::Cursor(std::span<const Run> runs, size_t keep) : impl_(std::make_unique<Impl>()) {
  Impl& c = *impl_;
  c.keep = keep;
  for (const Run& run : runs) {
    if (run.entries() > 0) c.readers.emplace_back(run);
  }
  c.heads.resize(c.readers.size());
  c.prefix.resize(c.readers.size());
  for (uint32_t i = 0; i < c.readers.size(); ++i) {
    if (c.advance(i)) c.heap.push_back(i);
  }
  for (size_t i = c.heap.size() / 2; i-- > 0;) c.sift_down(i);
}

Cursor::~Cursor() = default;

// The returned entry stays valid only until the next call, which swaps its buffers away.
const Entry* Cursor::next() {
  Impl& c = *impl_;
  checkpoint();
  // With one reader there is nothing to merge: its entry goes out as read, rows cut to `keep`.
  if (c.readers.size() == 1) {  // one run: its entries as they are
    if (c.heap.empty()) return nullptr;
    std::swap(c.out, c.heads[0]);
    if (c.out.rows.size() > c.keep) c.out.rows.resize(c.keep);
    if (!c.readers[0].next(c.heads[0])) c.heap.clear();
    return &c.out;
  }
  if (c.heap.empty()) return nullptr;
  // The head's buffers become the output's, the output's old ones the
  // reader's next head: no allocation once they have grown.
  std::swap(c.out, c.heads[c.heap[0]]);
  const uint64_t out_prefix = c.prefix[c.heap[0]];
  if (c.out.rows.size() > c.keep) c.out.rows.resize(c.keep);
  c.advance_top();
  // Each run's keys strictly ascend, so at most one entry per run joins: "k" with count 2 and rows
  // [1, 5] in one run and count 1 with row [3] in another give count 3 and, with keep 2, rows [1,
  // 3].
  while (!c.heap.empty() && c.prefix[c.heap[0]] == out_prefix &&
         c.heads[c.heap[0]].key == c.out.key) {
    const Entry& e = c.heads[c.heap[0]];
    if (e.count > std::numeric_limits<uint64_t>::max() - c.out.count ||
        e.masked > std::numeric_limits<uint64_t>::max() - c.out.masked) {
      throw StateError("row count out of range");
    }
    c.out.count += e.count;
    c.out.masked += e.masked;
    c.merge_rows(e.rows);
    c.advance_top();
  }
  return &c.out;
}

// ---- keys -----------------------------------------------------------------------------

namespace {

// Big-endian, so byte order of keys is numeric order.
std::string be64(uint64_t v) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(v >> (56 - 8 * i));
  return k;
}

// Any key that is not exactly 8 bytes is rejected.
uint64_t of_be64(std::string_view key) {
  if (key.size() != 8) throw StateError("numeric key of " + std::to_string(key.size()) + " bytes");
  uint64_t v = 0;
  for (char c : key) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kNanKey = 0xFFF8000000000000ULL;

}  // namespace

// Negative values have all bits inverted so more negative sorts lower; others get the sign bit
// set, above every negative. 1.0 becomes 0xBFF0000000000000, -0.0 sorts just below +0.0, and every
// NaN maps to one key above +infinity.
uint64_t float_order_bits(double v) {
  if (std::isnan(v)) return kNanKey;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & kSign) ? ~bits : bits ^ kSign;
}

std::string float_key(double v) { return be64(float_order_bits(v)); }

// Inverts float_order_bits; a NaN key gives a quiet NaN, so a NaN's sign and payload do not come
// back.
double float_of_key(std::string_view key) {
  const uint64_t k = of_be64(key);
  if (k == kNanKey) return std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<double>((k & kSign) ? k ^ kSign : ~k);
}

// Flipping the sign bit maps INT64_MIN to 0 and -1 to just below 0, so unsigned order matches
// signed order.
std::string int_key(int64_t v) { return be64(static_cast<uint64_t>(v) ^ kSign); }

int64_t int_of_key(std::string_view key) { return static_cast<int64_t>(of_be64(key) ^ kSign); }

}  // namespace qev::partial
