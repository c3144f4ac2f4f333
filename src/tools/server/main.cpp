// korvan-server: the Korvan server.
//
//   korvan-server [--debug] [--local] [--no-python]     run (service mode, or a console)
//   korvan-server --install [--user NAME] [--basepath DIR] [--port N]
//                 [--adminpassword TEXT|-] [--dbpath DIR] [--logpath DIR] [--snapshotpath DIR]
//   korvan-server --uninstall
//   korvan-server --snapdump                              ask the running server for a snapshot
//   korvan-server --help                                  the usage and the settings a server needs
//
// The parameters live in the settings file ($KORVAN_SETTINGS, else ~/.config/korvan/korvan.ini).
// Exit status: 0 after a run or a done install; the install's and uninstall's result code; 1
// when another server runs on the same base folder or a snapshot request failed; 2 for a bad
// command line.

#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

#include "backends/BackEnds.h"
#include "platform/Heap.h"
#include "platform/PrivateFiles.h"
#include "platform/RunLoopEvents.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "serverobjects/submit/SubmitStoredReview.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vcm/CTrace.h"

int main(int argc, char** argv) {
  using namespace KORVAN;
  // Before any thread starts, so that every thread leaves these signals to the run loop.
  Platform::BlockServiceSignals();
  // The memory of answers built and sent goes back to the system, not to each worker's arena.
  Platform::ReturnFreedHeapMemory();
  // The server's files (the pid file beside a local server's databases too) are born private.
  Platform::MakeNewFilesPrivate();
  VDB::RegisterBackEnds();
  int count = 1;
  wxInitializer initializer(count, argv);

  std::unique_ptr<VSM::CApplication> application = VSM::CreateApplication();
  // Accepted reviews are submitted by each repository's worker.
  VSM::InstallRepositoryFactory(*application, &VSO::StoredReviewSubmitter());
  VSO::InstallConnectionTargets(*application);
  application->LoadPasswordSettings(application->GetSettingsFile());
  application->LoadConnectionSettings(application->GetSettingsFile());
  VCM::CTrace::LoadSettings(application->GetSettingsFile());

  if (!application->OnInit(argc, argv)) return application->GetExitCode();
  const int status = application->OnRun();
  // A stop that waited its bound for a repository still being opened (a long recovery) left
  // that opening running: the process ends here without destroying what it uses, as a kill
  // would end it, and the next start recovers that repository again.
  if (application->HasRunningOpenings()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
