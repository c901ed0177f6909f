// The record encoding of runs, shared by the run classes, the state's
// serializer and tests. A run is a sequence of entries, each:
//
//   varint shared      bytes of the key shared with the previous key (0 first)
//   varint suffix_len  then the key's remaining bytes
//   varint count
//   varint masked
//   varint n_rows      then the first row as a varint and every later one as
//                      the gap to the one before minus one (rows ascend)
//
// Varints are little-endian base-128, minimal. `shared` is exactly the common
// prefix of the two keys, so one sequence of entries has one encoding and
// equal states serialize to equal bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "partial/state.h"

namespace qev::partial {

struct Run::Body {
  std::string bytes;           // the entries, while in memory
  std::filesystem::path file;  // the entries, once spilled; removed with the body
  uint64_t entries = 0;
  uint64_t size = 0;       // encoded bytes
  uint64_t most_rows = 0;  // the most rows one entry holds
  uint64_t checksum = 0;   // of the file's bytes (Checksum), checked as they are read

  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();
};

// Access to a run's body for the codec's users.
struct RunAccess {
  static const std::shared_ptr<const Run::Body>& body(const Run& run) { return run.body_; }
  static Run make(std::shared_ptr<const Run::Body> body) {
    Run run;
    run.body_ = std::move(body);
    return run;
  }
};

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Appends the encoding of `entry` following `prev_key` (empty for the first).
// The caller has checked that the key ascends.
void encode_entry(std::string& out, std::string_view prev_key, const Entry& entry);

// A 64-bit, order-sensitive checksum of bytes given in pieces: the same for
// any cut of the same bytes.
class Checksum {
 public:
  void add(std::string_view data);
  uint64_t finish() const;

 private:
  uint64_t h_ = 0x243F6A8885A308D3ULL;
  uint64_t length_ = 0;
  char pending_[8] = {};
  size_t n_pending_ = 0;
};

// Reads the entries of one run in order, from memory or through a buffer from
// its file. Every read is bounds-checked: bytes that are not a run (a
// truncated or altered file, hostile bytes) throw StateError.
class RunReader {
 public:
  // `max_rows` bounds the rows of one entry.
  explicit RunReader(const Run& run, uint64_t max_rows = UINT64_MAX);
  // Over encoded bytes that must outlive the reader, holding `entries` entries.
  RunReader(std::string_view bytes, uint64_t entries, uint64_t max_rows);
  RunReader(RunReader&&) noexcept;
  RunReader& operator=(RunReader&&) = delete;
  RunReader(const RunReader&) = delete;
  ~RunReader();

  // Decodes the next entry into `entry` (its buffers reused); false at the end.
  bool next(Entry& entry);

 private:
  // Makes at least `n` bytes available at p_ unless the input ends first.
  void fill(size_t n) {
    if (file_ != nullptr && static_cast<size_t>(end_ - p_) < n) refill(n);
  }
  void refill(size_t n);
  uint64_t varint() {
    fill(10);
    if (p_ != end_ && (static_cast<uint8_t>(*p_) & 0x80) == 0) {
      return static_cast<uint8_t>(*p_++);
    }
    return long_varint();
  }
  uint64_t long_varint();

  std::shared_ptr<const Run::Body> body_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  uint64_t file_left_ = 0;  // bytes of the file not yet read into the buffer
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uint64_t entries_left_ = 0;
  uint64_t max_rows_ = UINT64_MAX;
  std::string where_;  // names the input in errors
  std::string key_;    // the last key read
  bool first_ = true;
  Checksum sum_;  // of the file's bytes read so far
};

// The unsigned number whose order is the order of float keys.
uint64_t float_order_bits(double v);

// Checksum of `data` in one piece.
uint64_t checksum64(std::string_view data);

}  // namespace qev::partial
