#pragma once
// Finding and loading the scripting bridge: the process-wide Python interpreter, if any.
//
// State: the interface (none until loaded), the bridge library, a tried flag and the scripting
// switch (initially on).
//   GetPythonInstance     none -> loaded, or none -> tried (a failed load)
//   ReleasePythonInstance loaded/tried -> none (the interface is deleted, the flag cleared)
// A failed load is not retried until ReleasePythonInstance; with the switch off nothing is
// loaded and nothing counts as tried.
//
// Threads: the first callers may come at once (repositories open on threads of their own, each
// loading its trigger script). One of them loads under the bridge's own load lock while the
// others wait on it, and the interface is published (released) only once it is whole, so every
// caller gets the same answer: the interface, or null when the load failed. Once loaded, a call
// reads the published interface and takes no lock. The load lock is the bridge's alone; callers
// must hold no lock that others need while they ask, since a first call can wait for the
// interpreter to start. ReleasePythonInstance and the setters are for the process's start and
// end (and tests), when no script runs.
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
// Whether the switch is on: off, scripts are not run by the operator's choice (--no-python),
// which is not the same as an interpreter that failed to load.
bool IsPythonEnabled();

// Deletes the interface (finalizing the interpreter) and clears the tried flag. Every script
// must be gone before.
void ReleasePythonInstance();

// The library files tried in order, the first that yields an interface winning; by default
// kPythonBridgeLibrary alone.
void SetPythonLibraryNames(std::vector<std::string> names);

}  // namespace KORVAN::VCM
