// libFuzzer target for the report JSON reader. Any input must be rejected
// cleanly or accepted; an accepted input must write, read back and write
// again to the identical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record/json_emit.h"
#include "record/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qev::Result<qev::VetraReport> first = qev::parse_vetra_report_json(text);
  if (!first.ok()) return 0;
  const std::string once = qev::emit_vetra_report_json(first.value());
  qev::Result<qev::VetraReport> second = qev::parse_vetra_report_json(once);
  if (!second.ok()) std::abort();
  if (qev::emit_vetra_report_json(second.value()) != once) std::abort();
  return 0;
}
