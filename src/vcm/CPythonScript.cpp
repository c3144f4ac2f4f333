/*
 * Loads a script's source into its own interpreter module and calls functions in it, returning
 * their results as text. The methods that load, look up or call hold a CPythonLock for their whole
 * body, and DropModule and Call rely on that lock. A null m_module is the shared sign that nothing
 * can be called: lookups are then skipped and calls give an empty text.
 */
#include "vcm/CPythonScript.h"

#include "vcm/Messages.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VCM {

std::unique_ptr<CPythonScript> CPythonScript::Create(IPythonInstance& instance) {
  return std::make_unique<CPythonScript>(instance, instance.NewScript());
}

CPythonScript::CPythonScript(IPythonInstance& instance, PythonScriptNames names)
    : m_instance(instance), m_names(std::move(names)) {}

CPythonScript::~CPythonScript() {
  // Both references are dropped in the body because members are destroyed after it, when the lock
  // is already gone.
  CPythonLock lock(m_instance);
  DropModule();
  m_code.Reset();
}

void CPythonScript::DropModule() {
  m_module.Reset();
  m_instance.RemoveModule(m_names.moduleName);
}

bool CPythonScript::InitModule(const PyNativeFunctionEntry* table) {
  CPythonLock lock(m_instance);
  DropModule();
  m_module = CPythonRef(&m_instance, m_instance.InitModule(m_names.moduleName, table));
  if (!m_module.Get()) m_instance.PrintError();
  return m_module.Get() != nullptr;
}

void CPythonScript::LoadSource(const std::string& source) {
  CPythonLock lock(m_instance);
  // The module stays in the module table (with the native functions of InitModule) and is run
  // again below; only the script's reference to it goes, at once, so that a compiler that
  // throws leaves no stale handle behind.
  m_module.Reset();
  CPythonRef code(&m_instance, m_instance.Compile(source, m_names.sourceFileName));
  // Reached only if Compile did not throw; otherwise m_code keeps the earlier code while m_module
  // is already empty.
  m_code = std::move(code);
  m_module = CPythonRef(
      &m_instance,
      m_code.Get() ? m_instance.ExecCodeModule(m_names.moduleName, m_code.Get()) : nullptr);
  // Serves both failures: code that did not compile leaves the module null just as code that did
  // not run.
  if (!m_module.Get()) m_instance.PrintError();
}

bool CPythonScript::HasFunction(const std::string& name) {
  CPythonLock lock(m_instance);
  // Declared after the lock, so the reference is released while the interpreter is still locked.
  CPythonRef function(&m_instance,
                      m_module.Get() ? m_instance.GetFunction(m_module.Get(), name) : nullptr);
  return function.Get() != nullptr;
}

std::string CPythonScript::ExecuteFunction(const std::string& name, const char* format,
                                           const std::vector<std::string>& values) {
  CPythonLock lock(m_instance);
  return Call(name, format, nullptr, values);
}

std::string CPythonScript::ExecuteIssueFunction(const std::string& name, const char* format,
                                                IIssueSource& source, std::uint32_t issueId,
                                                const std::vector<std::string>& values) {
  CPythonLock lock(m_instance);
  CPythonRef issue(&m_instance, m_instance.MakeIssueObject(source, issueId));
  if (!issue.Get()) {
    m_instance.PrintError();
    return {};
  }
  // Cut off on every way out: the script may keep the object, the source is the caller's.
  struct CDetach {
    IPythonInstance& instance;
    PyHandle object;
    // Locals are destroyed in reverse order, so this runs while the issue reference and the lock
    // are still held.
    ~CDetach() { instance.DetachIssueObject(object); }
  } detach{m_instance, issue.Get()};
  return Call(name, format, issue.Get(), values);
}

std::string CPythonScript::Call(const std::string& name, const char* format, PyHandle object,
                                const std::vector<std::string>& values) {
  std::string result;
  CPythonRef function(&m_instance,
                      m_module.Get() ? m_instance.GetFunction(m_module.Get(), name) : nullptr);
  // A missing function leaves the result empty without an error report.
  if (function.Get()) {
    CPythonRef args(&m_instance, m_instance.BuildValueV(format, object, values));
    if (args.Get()) {
      m_instance.CallFunction(result, function.Get(), args.Get());
    } else {
      m_instance.PrintError();
    }
  }
  // Only the exact text counts; "Failed: reason" is returned unchanged.
  if (result == "Failed") Printf(result, Messages::kPythonScriptFailed, name);
  return result;
}

}  // namespace KORVAN::VCM
