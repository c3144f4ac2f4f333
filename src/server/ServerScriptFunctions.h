#pragma once
// The native functions the server's trigger script can call, as the scripting bridge calls
// them: (module, argument tuple) -> new reference to the result. Each acts on the process's
// application (GetApplication) and raises nothing into the script: a failure is in its result.
//
//   NAME                    ARGUMENTS        RESULT
//   PerformDatabaseChecks   none             (error count, report text)
//   GetRecentWarnings       none             text
//   ClearEventLog           days (int; 0     (events deleted, error text)
//                           when absent)
//
// Without an application the results are (0, ""), "" and (0, "").

#include "vcm/IPythonInstance.h"

namespace KORVAN::VSM {

// The function table of the server script's module, ended by an entry with an empty name.
extern const VCM::PyNativeFunctionEntry kServerScriptFunctions[];

}  // namespace KORVAN::VSM
