#pragma once
// CPythonServerScript: the server's trigger script run by the scripting bridge. Loading makes a
// fresh module from the stored source with the server's script-callable functions, then notes
// whether it defines the two hooks the application calls most often (OnClientConnect on every
// logon, OnEvent on every event); any other function is looked up when asked for.

#include <memory>
#include <string>
#include <vector>

#include "server/IServerScript.h"
#include "vcm/CPythonScript.h"

namespace KORVAN::VSM {

class CPythonServerScript : public IServerScript {
 public:
  // The script of the bridge's interpreter; null with `error` filled when there is no
  // interpreter or the source does not load (the interpreter's traceback goes to the trace).
  static std::unique_ptr<CPythonServerScript> Load(const std::string& source, std::string& error);

  bool HasFunction(const std::string& name) override;
  std::string ExecuteFunction(const std::string& name, const std::string& format,
                              const std::vector<std::string>& arguments) override;

 private:
  explicit CPythonServerScript(std::unique_ptr<VCM::CPythonScript> script)
      : m_script(std::move(script)) {}

  std::unique_ptr<VCM::CPythonScript> m_script;
  bool m_hasClientConnect = false;
  bool m_hasEvent = false;
};

}  // namespace KORVAN::VSM
