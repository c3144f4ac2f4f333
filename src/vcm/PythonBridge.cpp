#include "vcm/PythonBridge.h"

#include "platform/SharedLibrary.h"
#include "vcm/CTrace.h"

namespace KORVAN::VCM {

namespace {

struct BridgeState {
  IPythonInstance* instance = nullptr;
  Platform::CSharedLibrary library;
  bool tried = false;
  bool enabled = true;
  std::vector<std::string> names{kPythonBridgeLibrary};
};

BridgeState& Bridge() {
  static BridgeState state;
  return state;
}

void TraceInterpreterError(const std::string& text) {
  static const CTrace trace(traceSERVER);
  trace.Printf("Python error: %s", text.c_str());
}

}  // namespace

IPythonInstance* GetPythonInstance() {
  BridgeState& state = Bridge();
  if (state.instance) return state.instance;
  if (state.tried || !state.enabled) return nullptr;
  state.tried = true;
  for (const auto& name : state.names) {
    Platform::CSharedLibrary library;
    if (!library.Open(name, Platform::CSharedLibrary::Scope::kGlobalResident)) continue;
    const auto create =
        reinterpret_cast<CreatePythonInstanceFunction>(library.Symbol(kCreatePythonInstanceExport));
    // The last library loaded is kept, whether it yields an interface or not.
    state.library = std::move(library);
    if (create && (state.instance = create()) != nullptr) break;
  }
  if (state.instance) state.instance->SetErrorOutput(&TraceInterpreterError);
  return state.instance;
}

void SetPythonEnabled(bool enabled) { Bridge().enabled = enabled; }

void ReleasePythonInstance() {
  BridgeState& state = Bridge();
  delete state.instance;
  state.instance = nullptr;
  state.tried = false;
  state.library.Close();
}

void SetPythonLibraryNames(std::vector<std::string> names) { Bridge().names = std::move(names); }

}  // namespace KORVAN::VCM
