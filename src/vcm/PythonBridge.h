#pragma once
// Finding and loading the scripting bridge: the process-wide Python interpreter, if any.
//
// State: the interface (none until loaded), the bridge library, a tried flag and the scripting
// switch (initially on).
//   GetPythonInstance     none -> loaded, or none -> tried (a failed load)
//   ReleasePythonInstance loaded/tried -> none (the interface is deleted, the flag cleared)
// A failed load is not retried until ReleasePythonInstance; with the switch off nothing is
// loaded and nothing counts as tried. Loading is not locked: it happens during start-up, on one
// thread.
//
// The bridge library is opened with its symbols global and never unmapped (the interpreter's
// own extension modules bind to the symbols of the Python library it loads, and an interpreter
// cannot be unloaded safely). Interpreter errors reach the trace (traceSERVER) with their
// tracebacks.

#include <string>
#include <vector>

#include "vcm/IPythonInstance.h"

namespace KORVAN::VCM {

// The bridge's file, found as the dynamic loader finds libraries: the server program's RUNPATH
// names its own folder, where the build puts the bridge.
inline constexpr char kPythonBridgeLibrary[] = "libkorvan-python.so";

// The interface, loading the bridge on the first call; null when scripting is off, or no
// library of the list loads and yields an interface (then until ReleasePythonInstance).
IPythonInstance* GetPythonInstance();

// The scripting switch; off keeps GetPythonInstance from loading anything.
void SetPythonEnabled(bool enabled);

// Deletes the interface (finalizing the interpreter) and clears the tried flag. Every script
// must be gone before.
void ReleasePythonInstance();

// The library files tried in order, the first that yields an interface winning; by default
// kPythonBridgeLibrary alone.
void SetPythonLibraryNames(std::vector<std::string> names);

}  // namespace KORVAN::VCM
