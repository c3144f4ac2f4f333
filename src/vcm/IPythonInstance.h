#pragma once
// The scripting bridge's interface: what the program asks of the Python interpreter that the
// bridge library (libkorvan-python.so, loaded at run time) embeds.
//
// The bridge exports one C function, "CreatePythonInstance", without arguments, returning a new
// IPythonInstance or null when it cannot start an interpreter. Everything the bridge needs from
// this side is in this header and inline: the bridge links no library of the program.
//
// Handles are the interpreter's objects, opaque here; null means none. A handle an operation
// returns is a new reference the caller gives back with Release (CPythonRef does that).
//
// Texts cross as UTF-8 and become Python str; bytes that are not UTF-8 travel as lone surrogates
// and come back unchanged. Every operation except Lock runs with the interpreter locked.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vcm/EBaseException.h"

namespace KORVAN::VCM {

using PyHandle = void*;

// A native function the scripts can call: (module, argument tuple) -> new reference to the
// result, or null with an interpreter error set.
using PyNativeFunction = PyHandle (*)(PyHandle self, PyHandle args);

// One entry of a native function table; the table ends with an entry whose name is empty.
struct PyNativeFunctionEntry {
  const char* name;
  PyNativeFunction function;
};

// The names the bridge gives a new script: its module and the file name its tracebacks show.
struct PythonScriptNames {
  std::string moduleName;
  std::string sourceFileName;
};

// A failure of the bridge itself, as opposed to an error of the interpreter (which the bridge
// reports through its error output).
class EPythonException : public EBaseException {
 public:
  explicit EPythonException(std::string message) : m_message(std::move(message)) {}
  std::string GetMessageText() const override { return m_message; }

 private:
  std::string m_message;
};

// What a script's issue object reads: the answers for one issue, given by its ID. The owner of
// the script implements it; the bridge asks it on the thread running the script, with the
// interpreter locked, as it runs native functions.
class IIssueSource {
 public:
  virtual ~IIssueSource() = default;
  // The issue's value of the named field; "" when there is none.
  virtual std::string GetIssueFieldValue(std::uint32_t issueId, const std::string& fieldName) = 0;
  // The issue's reference; "" when the issue does not exist.
  virtual std::string GetIssueRef(std::uint32_t issueId) = 0;
};

class IPythonInstance {
 public:
  // Receives each report of PrintError: a traceback text ending in "\n".
  using ErrorOutput = std::function<void(const std::string& text)>;

  // Finalizes the interpreter.
  virtual ~IPythonInstance() = default;
  // Where PrintError reports; standard error until set.
  virtual void SetErrorOutput(ErrorOutput output) = 0;
  // Fresh names for a new script (CPythonScript::Create); called on any thread, without the
  // interpreter lock.
  virtual PythonScriptNames NewScript() = 0;
  // For native functions: builds a value in Python's Py_BuildValue notation.
  virtual PyHandle BuildValue(const char* format, ...) = 0;
  // The argument tuple of a call: format "(" + one 's' per value + ")"; "()" for none. With an
  // object, "(O" + one 's' per value + ")" and the object (a reference of its own) comes first.
  // Null, with an error set, when the format is not of that shape or does not fit the values.
  virtual PyHandle BuildValueV(const char* format, PyHandle object,
                               const std::vector<std::string>& values) = 0;
  PyHandle BuildValueV(const char* format, const std::vector<std::string>& values) {
    return BuildValueV(format, nullptr, values);
  }
  // An issue object for a script: a new reference to an object of the bridge's issue type,
  // whose methods GetFieldValue(name) and GetRef() answer str from the source for that issue.
  // It answers until DetachIssueObject (the source may go after that); then its methods raise
  // RuntimeError. A failure of the source reaches the script as RuntimeError too. Scripts
  // cannot make such objects themselves. Null with an error set when it cannot be made.
  virtual PyHandle MakeIssueObject(IIssueSource& source, std::uint32_t issueId) = 0;
  // Cuts the issue object off from its source (nothing for another object or null).
  virtual void DetachIssueObject(PyHandle object) = 0;
  // For native functions: reads the argument tuple in Python's PyArg_ParseTuple notation.
  virtual bool ParseArgs(PyHandle args, const char* format, ...) = 0;
  // Takes and gives back the interpreter for the calling thread; pairs nest.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Compiles module source; null with an error set when it does not compile. Throws
  // EPythonException for a source that cannot be handed to the compiler (a NUL byte in it).
  virtual PyHandle Compile(const std::string& source, const std::string& sourceFileName) = 0;
  // Creates (or finds) the module of that name in the module table and adds the native
  // functions; a new reference to the module (the table keeps one of its own), or null.
  virtual PyHandle InitModule(const std::string& name, const PyNativeFunctionEntry* table) = 0;
  // Runs compiled code as the module of that name (an existing module of the name is reused);
  // the module, or null.
  virtual PyHandle ExecCodeModule(const std::string& name, PyHandle code) = 0;
  // Drops the module of that name from the module table (nothing when there is none).
  virtual void RemoveModule(const std::string& name) = 0;
  // The module's callable of that name; null (and no error) when there is none.
  virtual PyHandle GetFunction(PyHandle module, const std::string& name) = 0;
  virtual void AddRef(PyHandle handle) = 0;
  virtual void Release(PyHandle handle) = 0;
  // Reports the pending interpreter error, with its traceback, to the error output and clears
  // it; nothing when no error is pending.
  virtual void PrintError() = 0;
  // Calls the function with the argument tuple; its result as text (a str as it is, None as "",
  // anything else through str()). An error in the call is reported (PrintError) and leaves the
  // text empty.
  virtual void CallFunction(std::string& out, PyHandle function, PyHandle args) = 0;
};

// The bridge's export, "CreatePythonInstance".
using CreatePythonInstanceFunction = IPythonInstance* (*)();
inline constexpr char kCreatePythonInstanceExport[] = "CreatePythonInstance";

// Holds the interpreter for the calling thread for its scope.
class CPythonLock {
 public:
  explicit CPythonLock(IPythonInstance& instance) : m_instance(instance) { m_instance.Lock(); }
  ~CPythonLock() { m_instance.Unlock(); }
  CPythonLock(const CPythonLock&) = delete;
  CPythonLock& operator=(const CPythonLock&) = delete;

 private:
  IPythonInstance& m_instance;
};

// One reference held for its scope (or until handed on); released through its owner when both
// are set. Use with the interpreter locked.
class CPythonRef {
 public:
  CPythonRef() = default;
  CPythonRef(IPythonInstance* owner, PyHandle handle) : m_owner(owner), m_handle(handle) {}
  ~CPythonRef() { Reset(); }
  CPythonRef(const CPythonRef&) = delete;
  CPythonRef& operator=(const CPythonRef&) = delete;
  CPythonRef(CPythonRef&& other) noexcept
      : m_owner(std::exchange(other.m_owner, nullptr)),
        m_handle(std::exchange(other.m_handle, nullptr)) {}
  CPythonRef& operator=(CPythonRef&& other) noexcept {
    if (this != &other) {
      Reset();
      m_owner = std::exchange(other.m_owner, nullptr);
      m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
  }

  PyHandle Get() const { return m_handle; }
  void Reset() {
    if (m_owner && m_handle) m_owner->Release(m_handle);
    m_owner = nullptr;
    m_handle = nullptr;
  }

 private:
  IPythonInstance* m_owner = nullptr;
  PyHandle m_handle = nullptr;
};

}  // namespace KORVAN::VCM
