// korvan-build-repo [--native] [--protocol] [--no-model] DATA-PATH REPOSITORY SCRIPT
//
// Makes the repository REPOSITORY in the server data folder DATA-PATH (the server database is
// made there when missing: SQLite, or with --native the native engine's) from the build script
// SCRIPT (see support/BuildScript.h), through the server's own stream creation and submit: each
// change straight through the submit sequence, or with --protocol as a client's submit requests
// on an in-process connection. --no-model leaves out the builder's model of what the server
// wrote (the counts it prints, and about as much work as the build itself), so that a timing of
// the whole program measures the build alone. Exit status 0 when the repository was built; 1,
// with the reason on standard error, when the script has a bad line or one the server refuses
// (nothing is left behind) or the build failed; 2 for a wrong call.

#include <cstdio>
#include <cstring>
#include <exception>

#include "backends/BackEnds.h"
#include "support/CRepositoryBuilder.h"

int main(int argc, char** argv) {
  using namespace KORVAN;
  constexpr const char* kUsage =
      "usage: korvan-build-repo [--native] [--protocol] [--no-model] DATA-PATH REPOSITORY "
      "SCRIPT\n";
  Test::CRepositoryBuilder::EBackEnd backEnd = Test::CRepositoryBuilder::EBackEnd::kSQLite;
  Test::CRepositoryBuilder::ESubmitPath submitPath = Test::CRepositoryBuilder::ESubmitPath::kDirect;
  bool modelled = true;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--native") == 0) {
      backEnd = Test::CRepositoryBuilder::EBackEnd::kNative;
    } else if (std::strcmp(argv[first], "--protocol") == 0) {
      submitPath = Test::CRepositoryBuilder::ESubmitPath::kProtocol;
    } else if (std::strcmp(argv[first], "--no-model") == 0) {
      modelled = false;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc - first != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* dataPath = argv[first];
  const char* repository = argv[first + 1];
  const char* scriptPath = argv[first + 2];
  try {
    VDB::RegisterBackEnds();
    const Test::TBuildScript script = Test::ReadBuildScript(scriptPath);
    Test::CRepositoryBuilder builder(dataPath, repository, backEnd);
    builder.SetSubmitPath(submitPath);
    builder.SetModelled(modelled);
    const Test::CHistoryModel model = builder.Build(script);
    if (modelled)
      std::printf("Built repository '%s': %zu streams, %zu changes, %zu files.\n", repository,
                  model.GetStreams().size(), model.GetChanges().size(), model.GetFiles().size());
    else
      std::printf("Built repository '%s'.\n", repository);
    return 0;
  } catch (const Test::EBuildScriptError& error) {
    std::fprintf(stderr, "korvan-build-repo: %s:%d: %s\n", scriptPath, error.GetLine(),
                 error.GetMessage().c_str());
  } catch (const EBaseException& error) {
    std::fprintf(stderr, "korvan-build-repo: %s\n", error.GetMessageText().c_str());
  }
  return 1;
}
