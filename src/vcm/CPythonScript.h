#pragma once
// A trigger script: one Python module of its own in the bridge's interpreter, made from the
// native functions the owner offers and the script's source, whose functions the owner calls by
// name.
//
// State: a reference to the module (null = none) and the compiled code (null = none).
//   InitModule   module := a fresh module of the script's name holding the native functions
//                (a module held before is released and dropped from the interpreter first)
//   LoadSource   code := the compiled source; module := the code run as the script's module,
//                which keeps the native functions when InitModule came first
//   ~            releases what is held and drops the module from the interpreter
// Invariant: the script owns exactly one reference to the module it holds, however it was
// made, and gives it back exactly once (CPythonRef).
//
// Interpreter errors (syntax errors, exceptions raised by a function) are reported through the
// bridge's error output with their tracebacks and leave the script without a module or the
// call without a result; they never reach the caller.

#include <memory>
#include <string>
#include <vector>

#include "vcm/IPythonInstance.h"

namespace KORVAN::VCM {

class CPythonScript {
 public:
  // A script with names chosen by the bridge (IPythonInstance::NewScript).
  static std::unique_ptr<CPythonScript> Create(IPythonInstance& instance);

  CPythonScript(IPythonInstance& instance, PythonScriptNames names);
  ~CPythonScript();
  CPythonScript(const CPythonScript&) = delete;
  CPythonScript& operator=(const CPythonScript&) = delete;

  // Creates the script's module with the native functions; false (error reported) when the
  // interpreter refuses.
  bool InitModule(const PyNativeFunctionEntry* table);
  // Compiles the source and runs it as the script's module. EPythonException from the bridge
  // propagates.
  void LoadSource(const std::string& source);
  // Calls the module's function of that name with the values as str arguments (format as for
  // IPythonInstance::BuildValueV); its text result, "" when the script lacks the function or
  // the call fails. The result "Failed" becomes "Python script '<name>' failed".
  std::string ExecuteFunction(const std::string& name, const char* format,
                              const std::vector<std::string>& values);
  // As ExecuteFunction, with an issue object made from the source and the issue ID as the
  // first argument (format "(O" + one 's' per value + ")"). The object answers from the source
  // only while this call runs, so a script that keeps it cannot reach a source gone since.
  std::string ExecuteIssueFunction(const std::string& name, const char* format,
                                   IIssueSource& source, std::uint32_t issueId,
                                   const std::vector<std::string>& values);

  // Whether the last LoadSource left a module (its source compiled and ran).
  bool IsLoaded() const { return m_module.Get() != nullptr; }
  // Whether the loaded module defines a callable of that name.
  bool HasFunction(const std::string& name);

  const std::string& GetModuleName() const { return m_names.moduleName; }
  const std::string& GetSourceFileName() const { return m_names.sourceFileName; }

 private:
  // Gives up the reference to the module and drops the module of the script's name from the
  // interpreter. Interpreter locked.
  void DropModule();
  // The call of ExecuteFunction with an optional leading object. Interpreter locked.
  std::string Call(const std::string& name, const char* format, PyHandle object,
                   const std::vector<std::string>& values);

  IPythonInstance& m_instance;
  PythonScriptNames m_names;
  CPythonRef m_module;
  CPythonRef m_code;
};

}  // namespace KORVAN::VCM
