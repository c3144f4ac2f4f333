/*
 * Loads the server's script into a module of its own and forwards calls to it. Load returns an
 * object only once the source has loaded, so the other methods can use m_script without testing
 * it; the two frequent hooks are answered from flags set there.
 */
#include "server/CPythonServerScript.h"

#include "server/ServerScriptFunctions.h"
#include "vcm/Messages.h"
#include "vcm/PythonBridge.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VSM {

namespace {

constexpr char kClientConnectHook[] = "OnClientConnect";
constexpr char kEventHook[] = "OnEvent";
constexpr char kPythonNotAvailable[] = "Python is not available on the Server";

}  // namespace

std::unique_ptr<CPythonServerScript> CPythonServerScript::Load(const std::string& source,
                                                               std::string& error) {
  VCM::IPythonInstance* instance = VCM::GetPythonInstance();
  if (instance == nullptr) {
    error = kPythonNotAvailable;
    return nullptr;
  }
  std::unique_ptr<VCM::CPythonScript> script = VCM::CPythonScript::Create(*instance);
  try {
    // The server's functions go in before the source, and a module that could not be set up gets
    // no source; the IsLoaded test below then reports it.
    if (script->InitModule(kServerScriptFunctions)) script->LoadSource(source);
  } catch (const VCM::EPythonException& failure) {
    error = failure.GetMessageText();
    return nullptr;
  }
  // Catches the failures that raise no exception; those that do have already filled error with
  // their own message.
  if (!script->IsLoaded()) {
    VCM::Printf(error, VCM::Messages::kPythonScriptFailed, script->GetSourceFileName().c_str());
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<CPythonServerScript> loaded(new CPythonServerScript(std::move(script)));
  loaded->m_hasClientConnect = loaded->m_script->HasFunction(kClientConnectHook);
  loaded->m_hasEvent = loaded->m_script->HasFunction(kEventHook);
  return loaded;
}

bool CPythonServerScript::HasFunction(const std::string& name) {
  // Both hooks are answered as they stood at loading, without asking the interpreter.
  if (name == kClientConnectHook) return m_hasClientConnect;
  if (name == kEventHook) return m_hasEvent;
  return m_script->HasFunction(name);
}

std::string CPythonServerScript::ExecuteFunction(const std::string& name, const std::string& format,
                                                 const std::vector<std::string>& arguments) {
  return m_script->ExecuteFunction(name, format.c_str(), arguments);
}

}  // namespace KORVAN::VSM
