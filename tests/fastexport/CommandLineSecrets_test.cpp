#include "tools/fastexport/CommandLineSecrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KORVAN::FastExport {
namespace {

// Runs the wipe over a copy of `arguments` held as a process holds them.
std::vector<std::string> AfterWipe(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  WipeOptionValue(static_cast<int>(arguments.size()), argv.data(), "sqlpassword");
  return arguments;
}

TEST(CommandLineSecretsTest, ThePasswordIsWipedInEveryFormTheParserTakes) {
  const struct {
    std::vector<std::string> Given;
    std::vector<std::string> Expected;
  } cases[] = {
      {{"prog", "--sqlpassword=secret", "db"}, {"prog", "--sqlpassword=xxxxxx", "db"}},
      {{"prog", "--sqlpassword:secret"}, {"prog", "--sqlpassword:xxxxxx"}},
      {{"prog", "--sqlpassword", "secret", "db"}, {"prog", "--sqlpassword", "xxxxxx", "db"}},
      // Other options and parameters stay, also one that only begins like it.
      {{"prog", "--sqluser=sa", "--sqlpasswords=keep", "secret"},
       {"prog", "--sqluser=sa", "--sqlpasswords=keep", "secret"}},
      // A trailing option without its value, and parameters after "--".
      {{"prog", "--sqlpassword"}, {"prog", "--sqlpassword"}},
      {{"prog", "--", "--sqlpassword=x1"}, {"prog", "--", "--sqlpassword=x1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AfterWipe(c.Given), c.Expected) << c.Given[1];
}

}  // namespace
}  // namespace KORVAN::FastExport
