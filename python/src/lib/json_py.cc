// parse_report_json: the report JSON reader, giving a VetraReport object.
#include "record/json_emit.h"
#include "record/json_read.h"
#include "report_py.h"

namespace qevpy {

namespace {

PyObject* parse_report_json(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"json", true}};
  BoundArgs<1> a;
  if (!bind("parse_report_json()", kParams, args, kwargs, a)) return nullptr;
  if (!PyUnicode_Check(a[0])) {
    raise_cannot_convert(a[0], "PyString");
    prefix_argument_error("json");
    return nullptr;
  }
  // The str's own UTF-8 form (cached on the object, no copy for ASCII text).
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(a[0], &size);
  if (!text) return nullptr;
  qev::Result<qev::VetraReport> report =
      qev::parse_vetra_report_json(std::string_view(text, static_cast<size_t>(size)));
  if (!report) return raise_value_error(report.error());
  return wrap_vetra_report(module_state(module), std::move(report.value())).release();
}

}  // namespace

PyMethodDef kParseDef = {"parse_report_json", guarded_method<parse_report_json>(),
                         METH_VARARGS | METH_KEYWORDS, "parse_report_json(json)\n--\n\n"};

}  // namespace qevpy
