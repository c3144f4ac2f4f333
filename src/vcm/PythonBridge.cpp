#include "vcm/PythonBridge.h"

#include <atomic>
#include <mutex>

#include "platform/SharedLibrary.h"
#include "vcm/CTrace.h"

namespace KORVAN::VCM {

namespace {

struct BridgeState {
  // Published whole: written (release) once the interface is made and its error output set.
  std::atomic<IPythonInstance*> instance{nullptr};
  std::atomic<bool> enabled{true};
  // Serialises the load, its failure mark, the release and the list of names.
  std::mutex loadLock;
  Platform::CSharedLibrary library;
  bool tried = false;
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

// Loads the first library of the list that yields an interface; under the load lock.
IPythonInstance* LoadBridge(BridgeState& state) {
  IPythonInstance* instance = nullptr;
  for (const auto& name : state.names) {
    Platform::CSharedLibrary library;
    if (!library.Open(name, Platform::CSharedLibrary::Scope::kGlobalResident)) continue;
    const auto create =
        reinterpret_cast<CreatePythonInstanceFunction>(library.Symbol(kCreatePythonInstanceExport));
    // The last library loaded is kept, whether it yields an interface or not.
    state.library = std::move(library);
    if (create && (instance = create()) != nullptr) break;
  }
  if (instance) instance->SetErrorOutput(&TraceInterpreterError);
  return instance;
}

}  // namespace

IPythonInstance* GetPythonInstance() {
  BridgeState& state = Bridge();
  if (IPythonInstance* loaded = state.instance.load(std::memory_order_acquire)) return loaded;
  if (!state.enabled.load(std::memory_order_acquire)) return nullptr;
  // A caller that comes while another loads waits here for that load's outcome.
  const std::lock_guard<std::mutex> guard(state.loadLock);
  if (IPythonInstance* loaded = state.instance.load(std::memory_order_acquire)) return loaded;
  if (state.tried || !state.enabled.load(std::memory_order_acquire)) return nullptr;
  state.tried = true;
  IPythonInstance* instance = LoadBridge(state);
  state.instance.store(instance, std::memory_order_release);
  return instance;
}

void SetPythonEnabled(bool enabled) { Bridge().enabled.store(enabled, std::memory_order_release); }

bool IsPythonEnabled() { return Bridge().enabled.load(std::memory_order_acquire); }

void ReleasePythonInstance() {
  BridgeState& state = Bridge();
  const std::lock_guard<std::mutex> guard(state.loadLock);
  delete state.instance.exchange(nullptr, std::memory_order_acq_rel);
  state.tried = false;
  state.library.Close();
}

void SetPythonLibraryNames(std::vector<std::string> names) {
  BridgeState& state = Bridge();
  const std::lock_guard<std::mutex> guard(state.loadLock);
  state.names = std::move(names);
}

}  // namespace KORVAN::VCM
