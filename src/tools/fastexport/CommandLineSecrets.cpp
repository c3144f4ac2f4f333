/*
 * Scans the arguments in order and overwrites matching values in place, going on after a match so
 * that a repeated option is wiped too.
 */
#include "tools/fastexport/CommandLineSecrets.h"

#include <cstring>
#include <string>

namespace KORVAN::FastExport {

namespace {

void Wipe(char* text) { std::memset(text, 'x', std::strlen(text)); }

}  // namespace

void WipeOptionValue(int argc, char** argv, std::string_view name) {
  const std::string option = "--" + std::string(name);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--") return;  // what follows are parameters, not options
    if (argument == option) {
      // Stepping past the value keeps a value of "--" from ending the scan.
      if (i + 1 < argc) Wipe(argv[++i]);
    } else if (argument.size() > option.size() && argument.substr(0, option.size()) == option &&
               (argument[option.size()] == '=' || argument[option.size()] == ':')) {
      // For name "pw", "--pw=abc" becomes "--pw=xxx"; "--pwd=abc" has no separator at that
      // position and stays.
      Wipe(argv[i] + option.size() + 1);
    }
  }
}

}  // namespace KORVAN::FastExport
