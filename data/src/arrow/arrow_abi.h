// The Arrow C data interface and C stream interface: the three plain structs
// through which any Arrow producer (pyarrow, polars, DuckDB, pandas, ...)
// hands columnar data to a consumer without a shared library between them.
// The layout is a stable ABI fixed by the Arrow format; these definitions are
// written from its public description. The include guards are the ones the
// format names, so a translation unit that also sees another copy of the
// structs compiles.
//
// Ownership: a consumer that receives a struct owns it and must call its
// `release` callback exactly once when done (a null `release` marks a struct
// already released). Buffer sizes are not carried: they follow from lengths,
// offsets and the type, which is why a consumer validates what it can derive.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  // Type description: a format string such as "l" (int64) or "tsu:UTC".
  const char* format;
  const char* name;      // UTF-8 field name, may be null
  const char* metadata;  // binary key/value pairs, may be null
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;  // value type of a dictionary-encoded field
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;  // -1 when not computed
  int64_t offset;      // logical offset into every buffer, in elements
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Each returns 0 or an errno-compatible code; after an error the stream
  // may only be released, and get_last_error may describe the error.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // End of stream: returns 0 with out->release == null.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
