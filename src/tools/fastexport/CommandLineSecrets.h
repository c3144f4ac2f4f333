#pragma once
// Secrets given on the command line. Another user can read a process's arguments
// (/proc/<pid>/cmdline, ps) for as long as it runs, so a password is wiped from them as soon as
// it has been read, as database clients do.

#include <string_view>

namespace KORVAN::FastExport {

// Overwrites with 'x' the value of the long option `name` in the process's own argument
// strings: "--name=value", "--name:value" and "--name value". The strings keep their lengths,
// so what a parser already copied stays as it was read.
void WipeOptionValue(int argc, char** argv, std::string_view name);

}  // namespace KORVAN::FastExport
