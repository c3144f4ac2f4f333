// The scripting bridge, libkorvan-python.so: one embedded CPython 3 interpreter behind
// VCM::IPythonInstance. The program loads this library at run time and calls its one export,
// CreatePythonInstance; it links nothing of the program, only libpython.
//
// The interpreter starts isolated (no PYTHON* environment variables, no user site folder, no
// signal handlers of its own) and leaves the interpreter lock free between calls: Lock takes it
// for the calling thread (PyGILState_Ensure), Unlock gives it back.
//
// Texts: UTF-8 in, str inside, UTF-8 out, through the "surrogateescape" error handler, so bytes
// that are not UTF-8 survive a round trip unchanged.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <list>
#include <vector>

#include "vcm/IPythonInstance.h"

namespace KORVAN::VCM {
namespace {

PyObject* AsObject(PyHandle handle) { return static_cast<PyObject*>(handle); }

// Owns one new reference for a scope (the interpreter locked).
class CObject {
 public:
  explicit CObject(PyObject* object) : m_object(object) {}
  ~CObject() { Py_XDECREF(m_object); }
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
  PyObject* Get() const { return m_object; }

 private:
  PyObject* m_object;
};

PyObject* ToStr(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

// The str's UTF-8 text; false with an error set when it cannot be encoded.
bool FromStr(PyObject* str, std::string& out) {
  CObject bytes(PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape"));
  if (!bytes.Get()) return false;
  out.assign(PyBytes_AS_STRING(bytes.Get()),
             static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.Get())));
  return true;
}

// The issue object a script receives: the source to ask and the issue to ask about. A null
// source (detached) answers nothing. Scripts cannot make one of their own.
struct TIssueObject {
  PyObject ob_base;  // the object header every interpreter object starts with
  IIssueSource* source;
  std::uint32_t issueId;
};

// Asks the issue object's source; a new str, or null with an error set. Nothing thrown on the
// program's side may cross the interpreter's frames: it becomes a RuntimeError.
template <typename Ask>
PyObject* AnswerFromSource(PyObject* self, Ask ask) {
  auto* issue = reinterpret_cast<TIssueObject*>(self);
  if (!issue->source) {
    PyErr_SetString(PyExc_RuntimeError, "the issue object is not in use by a trigger call");
    return nullptr;
  }
  try {
    return ToStr(ask(*issue->source, issue->issueId));
  } catch (const EBaseException& error) {
    PyErr_SetString(PyExc_RuntimeError, error.GetMessageText().c_str());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "the issue could not be read");
  }
  return nullptr;
}

PyObject* IssueGetFieldValue(PyObject* self, PyObject* args) {
  PyObject* nameObject = nullptr;
  std::string name;
  if (!PyArg_ParseTuple(args, "U:GetFieldValue", &nameObject) || !FromStr(nameObject, name))
    return nullptr;
  return AnswerFromSource(self, [&name](IIssueSource& source, std::uint32_t issueId) {
    return source.GetIssueFieldValue(issueId, name);
  });
}

PyObject* IssueGetRef(PyObject* self, PyObject* /*unused*/) {
  return AnswerFromSource(self, [](IIssueSource& source, std::uint32_t issueId) {
    return source.GetIssueRef(issueId);
  });
}

PyMethodDef kIssueMethods[] = {
    {"GetFieldValue", IssueGetFieldValue, METH_VARARGS,
     "GetFieldValue(name) -> str: the issue's value of the named field, '' when there is none."},
    {"GetRef", IssueGetRef, METH_NOARGS, "GetRef() -> str: the issue's reference."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot kIssueTypeSlots[] = {{Py_tp_methods, kIssueMethods}, {0, nullptr}};

PyType_Spec kIssueTypeSpec = {"korvan.Issue", sizeof(TIssueObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              kIssueTypeSlots};

class CPythonInstance final : public IPythonInstance {
 public:
  // Starts the interpreter; IsRunning tells whether that worked.
  CPythonInstance() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) return;
    m_mainThread = PyEval_SaveThread();
  }

  ~CPythonInstance() override {
    if (!m_mainThread) return;
    PyEval_RestoreThread(m_mainThread);
    Py_XDECREF(m_issueType);
    Py_FinalizeEx();
  }

  bool IsRunning() const { return m_mainThread != nullptr; }

  void SetErrorOutput(ErrorOutput output) override { m_errorOutput = std::move(output); }

  PythonScriptNames NewScript() override {
    const unsigned number = m_scriptCount.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::string name = "korvan_script_" + std::to_string(number);
    return PythonScriptNames{name, name + ".py"};
  }

  PyHandle BuildValue(const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    PyObject* value = Py_VaBuildValue(format, arguments);
    va_end(arguments);
    return value;
  }

  PyHandle BuildValueV(const char* format, PyHandle object,
                       const std::vector<std::string>& values) override {
    const std::string shape(format ? format : "");
    const std::size_t first = object ? 1 : 0;
    if (shape != "(" + std::string(first, 'O') + std::string(values.size(), 's') + ")") {
      PyErr_Format(PyExc_ValueError, "argument format '%s' does not fit %s%zu text values",
                   shape.c_str(), object ? "an object and " : "", values.size());
      return nullptr;
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(first + values.size()));
    if (!tuple) return nullptr;
    if (object) PyTuple_SET_ITEM(tuple, 0, Py_NewRef(AsObject(object)));
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* text = ToStr(values[i]);
      if (!text) {
        Py_DECREF(tuple);
        return nullptr;
      }
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(first + i), text);
    }
    return tuple;
  }

  PyHandle MakeIssueObject(IIssueSource& source, std::uint32_t issueId) override {
    if (!m_issueType) m_issueType = PyType_FromSpec(&kIssueTypeSpec);
    if (!m_issueType) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(m_issueType);
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    auto* issue = reinterpret_cast<TIssueObject*>(object);
    issue->source = &source;
    issue->issueId = issueId;
    return object;
  }

  void DetachIssueObject(PyHandle object) override {
    if (object && m_issueType &&
        Py_IS_TYPE(AsObject(object), reinterpret_cast<PyTypeObject*>(m_issueType)))
      reinterpret_cast<TIssueObject*>(AsObject(object))->source = nullptr;
  }

  bool ParseArgs(PyHandle args, const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    const int parsed = PyArg_VaParse(AsObject(args), format, arguments);
    va_end(arguments);
    return parsed != 0;
  }

  // Each thread keeps the states of its own nested Lock calls.
  void Lock() override { LockStates().push_back(PyGILState_Ensure()); }

  void Unlock() override {
    const PyGILState_STATE state = LockStates().back();
    LockStates().pop_back();
    PyGILState_Release(state);
  }

  PyHandle Compile(const std::string& source, const std::string& sourceFileName) override {
    // The compiler reads a C string: a NUL would silently cut the source short.
    if (source.find('\0') != std::string::npos) {
      throw EPythonException("Python source '" + sourceFileName + "' holds a NUL byte");
    }
    return Py_CompileString(source.c_str(), sourceFileName.c_str(), Py_file_input);
  }

  PyHandle InitModule(const std::string& name, const PyNativeFunctionEntry* table) override {
    PyObject* module = PyImport_AddModule(name.c_str());  // borrowed: the module table's
    if (!module) return nullptr;
    // The definitions must outlive the module; they live as long as the interpreter.
    std::vector<PyMethodDef>& defs = m_methodTables.emplace_back();
    for (const PyNativeFunctionEntry* entry = table; entry && entry->name && *entry->name;
         ++entry) {
      defs.push_back(PyMethodDef{entry->name, reinterpret_cast<PyCFunction>(entry->function),
                                 METH_VARARGS, nullptr});
    }
    defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    if (PyModule_AddFunctions(module, defs.data()) != 0) return nullptr;
    return Py_NewRef(module);
  }

  PyHandle ExecCodeModule(const std::string& name, PyHandle code) override {
    return PyImport_ExecCodeModule(name.c_str(), AsObject(code));
  }

  void RemoveModule(const std::string& name) override {
    if (PyDict_DelItemString(PyImport_GetModuleDict(), name.c_str()) != 0) PyErr_Clear();
  }

  PyHandle GetFunction(PyHandle module, const std::string& name) override {
    if (!module) return nullptr;
    PyObject* function = PyObject_GetAttrString(AsObject(module), name.c_str());
    if (!function) {
      PyErr_Clear();
      return nullptr;
    }
    if (!PyCallable_Check(function)) {
      Py_DECREF(function);
      return nullptr;
    }
    return function;
  }

  void AddRef(PyHandle handle) override { Py_XINCREF(AsObject(handle)); }
  void Release(PyHandle handle) override { Py_XDECREF(AsObject(handle)); }

  void PrintError() override {
    if (!PyErr_Occurred()) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    CObject typeRef(type), valueRef(value), tracebackRef(traceback);
    std::string text = FormatException(type, value, traceback);
    if (m_errorOutput) {
      m_errorOutput(text);
    } else {
      std::fputs(text.c_str(), stderr);
    }
  }

  void CallFunction(std::string& out, PyHandle function, PyHandle args) override {
    out.clear();
    CObject result(PyObject_CallObject(AsObject(function), AsObject(args)));
    if (!result.Get()) {
      PrintError();
      return;
    }
    if (result.Get() == Py_None) return;
    CObject text(PyUnicode_Check(result.Get()) ? Py_NewRef(result.Get())
                                               : PyObject_Str(result.Get()));
    if (!text.Get() || !FromStr(text.Get(), out)) {
      out.clear();
      PrintError();
    }
  }

 private:
  // "Traceback (most recent call last): ..." as the traceback module forms it; the bare
  // exception text when that fails.
  static std::string FormatException(PyObject* type, PyObject* value, PyObject* traceback) {
    std::string text;
    CObject module(PyImport_ImportModule("traceback"));
    CObject lines(module.Get() ? PyObject_CallMethod(module.Get(), "format_exception", "OOO",
                                                     type ? type : Py_None, value ? value : Py_None,
                                                     traceback ? traceback : Py_None)
                               : nullptr);
    CObject empty(PyUnicode_FromString(""));
    CObject joined(lines.Get() && empty.Get() ? PyUnicode_Join(empty.Get(), lines.Get()) : nullptr);
    if (joined.Get() && FromStr(joined.Get(), text)) return text;
    PyErr_Clear();
    CObject plain(value ? PyObject_Str(value) : nullptr);
    if (!plain.Get() || !FromStr(plain.Get(), text)) {
      PyErr_Clear();
      text = "unknown Python error";
    }
    return text + "\n";
  }

  static std::vector<PyGILState_STATE>& LockStates() {
    static thread_local std::vector<PyGILState_STATE> states;
    return states;
  }

  PyThreadState* m_mainThread = nullptr;
  // The issue type, made at the first issue object.
  PyObject* m_issueType = nullptr;
  ErrorOutput m_errorOutput;
  // Scripts are made without the interpreter lock, by repositories opening on threads of their
  // own: each takes a number no other script has.
  std::atomic<unsigned> m_scriptCount{0};
  std::list<std::vector<PyMethodDef>> m_methodTables;
};

}  // namespace
}  // namespace KORVAN::VCM

// One interpreter per process: a second call while one runs gives null, as does an interpreter
// that cannot start.
extern "C" __attribute__((visibility("default"))) KORVAN::VCM::IPythonInstance*
CreatePythonInstance() {
  if (Py_IsInitialized()) return nullptr;
  auto* instance = new KORVAN::VCM::CPythonInstance();
  if (instance->IsRunning()) return instance;
  delete instance;
  return nullptr;
}
