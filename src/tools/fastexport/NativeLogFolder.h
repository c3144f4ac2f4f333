#pragma once
// Where an export finds the native engine's logs. The server keeps the log "<name>.tlf" and the
// pre-image file "<name>.tpf" of a native database "<name>.tdf" in its log folder, which is not
// the data folder unless it is set so; a database whose last transactions a crash left only in
// its log reads complete only with that log. The folders looked in, in this order:
//
//   1. the folder given with --logpath, and no other;
//   2. the log folder of the server that the settings file describes, when that server's data
//      folder is the one exported: [Server] LogPath, else BasePath + "log"; its data folder is
//      [Server] DataPath, else BasePath + "data" (the server's own rules);
//   3. BASE/log for a data folder BASE/data: the server's default layout;
//   4. the data folder itself: a local-mode server and the repository builder keep them there.
//
// The first folder that holds the logs of every native database the export opens is taken,
// else the first that holds the log of one of them (the engine then refuses the database whose
// log is not there). A database whose log no folder holds is reported: reading it without its
// log could miss committed changes.

#include <string>
#include <vector>

namespace KORVAN::FastExport {

struct TNativeLogChoice {
  std::vector<std::string> Looked;   // the folders looked in, in order
  std::vector<std::string> Missing;  // data files ("<data folder>/<name>.tdf") whose log no
                                     // folder holds
  std::string Folder;                // the folder taken; empty when none holds a log
};

// `names`: the databases the export may open, as file names without extension; those that are
// native in the data folder (a "<name>.tdf" and no SQLite "<name>.db", which would win) count.
// `logPathOption`: the --logpath value, empty when not given. `settingsFile`: the settings file
// (Platform::GetSettingsFilePath), empty for none.
TNativeLogChoice FindNativeLogFolder(const std::string& dataFolder,
                                     const std::vector<std::string>& names,
                                     const std::string& logPathOption,
                                     const std::string& settingsFile);

}  // namespace KORVAN::FastExport
