#pragma once
// IServerScript: the server's trigger script as the application calls it. The script bridge
// implements it; without a script the application holds none and calls nothing.

#include <string>
#include <vector>

namespace KORVAN::VSM {

class IServerScript {
 public:
  virtual ~IServerScript() = default;
  // Whether the script module defines the function.
  virtual bool HasFunction(const std::string& name) = 0;
  // Calls the function with the argument format ("()", "(ss)") and texts; its result text.
  virtual std::string ExecuteFunction(const std::string& name, const std::string& format,
                                      const std::vector<std::string>& arguments) = 0;
};

}  // namespace KORVAN::VSM
