// korvan-build-repo [--native] DATA-PATH REPOSITORY SCRIPT
//
// Makes the repository REPOSITORY in the server data folder DATA-PATH (the server database is
// made there when missing: SQLite, or with --native the native engine's) from the build script
// SCRIPT (see support/BuildScript.h), through the server's own stream creation and submit. Exit
// status 0 when the repository was built; 1, with the reason on standard error, when the
// script has a bad line or one the server refuses (nothing is left behind) or the build failed;
// 2 for a wrong call.

#include <cstdio>
#include <cstring>
#include <exception>

#include "backends/BackEnds.h"
#include "support/CRepositoryBuilder.h"

int main(int argc, char** argv) {
  using namespace KORVAN;
  Test::CRepositoryBuilder::EBackEnd backEnd = Test::CRepositoryBuilder::EBackEnd::kSQLite;
  if (argc == 5 && std::strcmp(argv[1], "--native") == 0) {
    backEnd = Test::CRepositoryBuilder::EBackEnd::kNative;
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: korvan-build-repo [--native] DATA-PATH REPOSITORY SCRIPT\n");
    return 2;
  }
  try {
    VDB::RegisterBackEnds();
    const Test::TBuildScript script = Test::ReadBuildScript(argv[3]);
    Test::CRepositoryBuilder builder(argv[1], argv[2], backEnd);
    const Test::CHistoryModel model = builder.Build(script);
    std::printf("Built repository '%s': %zu streams, %zu changes, %zu files.\n", argv[2],
                model.GetStreams().size(), model.GetChanges().size(), model.GetFiles().size());
    return 0;
  } catch (const Test::EBuildScriptError& error) {
    std::fprintf(stderr, "korvan-build-repo: %s:%d: %s\n", argv[3], error.GetLine(),
                 error.GetMessage().c_str());
  } catch (const EBaseException& error) {
    std::fprintf(stderr, "korvan-build-repo: %s\n", error.GetMessageText().c_str());
  }
  return 1;
}
