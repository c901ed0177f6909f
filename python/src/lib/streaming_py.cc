// The StreamingValidator class: chunks in, one VetraReport out.
//
// Arguments are checked before the validator is looked at, and a chunk is
// converted completely before the engine sees it; the engine then accepts
// or refuses the chunk as a whole. Python code run by a conversion may call
// back into the same validator: no engine state is held across it, and the
// engine re-checks whether it was finalized meanwhile.
#include <memory>

#include "common/signal_control.h"
#include "convert.h"
#include "registry.h"
#include "report_py.h"
#include "streaming/streaming.h"

namespace qevpy {

namespace {

using qev::StreamingValidator;

constexpr const char* kFinalized = "StreamingValidator already finalized";

StreamingValidator& validator(PyObject* self) { return unbox<StreamingValidator>(self); }

PyObject* validator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"label", false}, {"config", false}};
  BoundArgs<2> a;
  if (!bind("StreamingValidator.__new__()", kParams, args, kwargs, a)) return nullptr;
  std::string label = "dataset";
  if (!arg_str_or_default("label", a[0], label)) return nullptr;
  PyObject* config_dict = nullptr;
  if (!arg_optional_dict("config", a[1], &config_dict)) return nullptr;
  qev::StreamingConfig config;
  if (config_dict) {
    if (!opt_u64(config_dict, "sample_cap", config.sample_cap)) return nullptr;
    if (!opt_u64(config_dict, "distinct_cap", config.distinct_cap)) return nullptr;
  }
  Ref obj = Ref::steal(alloc_box<StreamingValidator>(type));
  if (!obj) return nullptr;
  reinterpret_cast<Box<StreamingValidator>*>(obj.get())->value.emplace(std::move(label), config);
  return obj.release();
}

PyObject* ingest_chunk(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"chunk", true}};
  BoundArgs<1> a;
  if (!bind("StreamingValidator.ingest_chunk()", kParams, args, kwargs, a)) return nullptr;
  // Ctrl-C reaches the conversions and the engine run below.
  ScopedSignalCheck interruptible;
  if (!arg_dict("chunk", a[0])) return nullptr;
  if (validator(self).finalized()) return raise_value_error(kFinalized);

  std::vector<uint8_t> untyped_bytes;
  std::optional<qev_data::DataFrame> chunk = dict_to_dataframe(a[0], &untyped_bytes);
  if (!chunk) return nullptr;
  std::unique_ptr<bool[]> untyped(new bool[untyped_bytes.size() + 1]);
  for (size_t i = 0; i < untyped_bytes.size(); ++i) untyped[i] = untyped_bytes[i] != 0;

  qev::Result<std::monostate> r = validator(self).ingest_chunk(
      *chunk, std::span<const bool>(untyped.get(), untyped_bytes.size()));
  if (!r) return raise_value_error(r.error());
  Py_RETURN_NONE;
}

PyObject* into_report(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"options", false}};
  BoundArgs<1> a;
  if (!bind("StreamingValidator.into_report()", kParams, args, kwargs, a)) return nullptr;
  PyObject* options_dict = nullptr;
  if (!arg_optional_dict("options", a[0], &options_dict)) return nullptr;

  // Finalized from here on, whatever the options hold. A run that cannot
  // finish (no memory, Ctrl-C) gives the validator its state back instead.
  qev::Result<qev::StreamSnapshot> snapshot = validator(self).finalize();
  if (!snapshot) return raise_value_error(snapshot.error());
  try {
    std::optional<qev::ValidateOptions> options;
    if (options_dict) {
      options = dict_to_validate_options(options_dict, "stream");
      if (!options) return nullptr;
    } else {
      options.emplace();
      options->dataset_label = snapshot.value().label;
    }
    ScopedSignalCheck interruptible;
    qev::Result<qev::VetraReport> report =
        qev::stream_report(snapshot.value(), std::move(*options));
    if (!report) return raise_value_error(report.error());
    return wrap_vetra_report(module_state(Py_TYPE(self)), std::move(report.value())).release();
  } catch (...) {
    validator(self).restore(std::move(snapshot.value()));
    throw;
  }
}

PyMethodDef kMethods[] = {
    {"ingest_chunk", guarded_method<ingest_chunk>(), METH_VARARGS | METH_KEYWORDS,
     "ingest_chunk($self, chunk)\n--\n\n"},
    {"into_report", guarded_method<into_report>(), METH_VARARGS | METH_KEYWORDS,
     "into_report($self, options=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject* make_streaming_validator_class(PyObject* module) {
  ClassSpec spec{"StreamingValidator",
                 "StreamingValidator(label=\"dataset\", config=None)\n--\n\n",
                 kMethods,
                 nullptr,
                 nullptr,
                 guarded<validator_new>};
  return make_class<StreamingValidator>(module, spec);
}

}  // namespace qevpy
