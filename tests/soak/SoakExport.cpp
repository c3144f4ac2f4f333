/*
 * Runs the exporter, git fast-import and git log as shell commands in a fresh folder per stream,
 * each leaving a file there that the next step reads. The log is then replayed one commit at a
 * time into one tree, while the acknowledged changes are replayed into a second; the two must be
 * equal after each commit. A failed command or the first mismatch is logged and ends the
 * comparison, since later commits build on the same trees.
 */
#include "soak/SoakExport.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace KORVAN::Test {

namespace {

using TTree = std::map<std::string, std::string>;  // path -> blob id

// Closes the quoted string, adds an escaped quote and opens it again: a'b becomes 'a'\''b', which
// the shell reads as one word.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that can't be opened gives an empty string, not an error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

// Runs a shell command in the folder, its standard error into `name`.err; its exit status.
int Run(const std::filesystem::path& folder, const std::string& command, const std::string& name) {
  // The braces make the redirection cover the whole command, and it takes effect after the cd, so
  // the .err file lands in the folder.
  const std::string line =
      "cd " + Quote(folder.string()) + " && { " + command + " ; } 2>" + Quote(name + ".err");
  const int status = std::system(line.c_str());
  // -1 stands for a shell that did not exit normally, so callers need only test for non-zero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FirstDifference(const TTree& exported, const TTree& model) {
  for (const auto& [path, blob] : model) {
    const auto found = exported.find(path);
    if (found == exported.end()) return path + " is missing";
    if (found->second != blob) return path + " is blob " + found->second + ", not " + blob;
  }
  // Blobs of shared paths are already known equal here, so only surplus paths remain to be found.
  for (const auto& [path, blob] : exported)
    if (model.count(path) == 0) return path + " is not expected";
  return "";
}

}  // namespace

std::size_t CompareExport(const TSoakExport& where, const std::string& stream,
                          const std::vector<const std::vector<TSoakChange>*>& folders,
                          CSoakLog& log) {
  const std::filesystem::path folder = where.Work / ("export-" + stream);
  // Without this, git init would reuse a repository left by an earlier export, and --all would
  // list its commits too.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto fail = [&](const std::string& text) {
    log.Failure("export", "stream " + stream + ": " + text);
  };
  if (Run(folder,
          Quote(where.Exporter.string()) + " " + Quote(where.Data.string()) + " " +
              Quote(where.Repository) + " " + Quote(stream) + " >stream.fi",
          "export") != 0) {
    fail("korvan-fast-export failed: " + ReadText(folder / "export.err"));
    return 0;
  }
  if (Run(folder, "git init -q --bare git && git -C git fast-import --quiet <stream.fi",
          "import") != 0) {
    fail("git fast-import refused the stream: " + ReadText(folder / "import.err"));
    return 0;
  }
  // Oldest first, each commit's subject and its changes against its parent (the root's
  // against nothing) with whole blob ids.
  if (Run(folder,
          "git -C git log --reverse --root --format='commit %s' --raw -r --no-renames "
          "--no-abbrev --all >log.txt",
          "log") != 0) {
    fail("git log failed: " + ReadText(folder / "log.err"));
    return 0;
  }

  // next[f] is the index of the first change of folder f not yet matched; it only moves forward,
  // which enforces each folder's order.
  std::vector<std::size_t> next(folders.size(), 0);
  TTree exported;
  TTree model;
  std::size_t matched = 0;
  std::string subject;
  bool open = false;
  // Compares the commit read so far with the next change of the folder it names; false ends
  // the comparison.
  const auto close = [&]() -> bool {
    if (!open) return true;
    open = false;
    for (std::size_t f = 0; f < folders.size(); ++f) {
      // A change that changed no file (the one that made the folder) is no commit of git's.
      while (next[f] < folders[f]->size() && (*folders[f])[next[f]].Tree.empty()) ++next[f];
      // When several folders have the same description next, the first in the list takes the
      // commit.
      if (next[f] >= folders[f]->size() || (*folders[f])[next[f]].Description != subject) continue;
      // The increment runs once, as the range is evaluated before the loop. Tree holds only what
      // the change touched, an empty blob id meaning a deleted path.
      for (const auto& [path, blob] : (*folders[f])[next[f]++].Tree) {
        if (blob.empty())
          model.erase(path);
        else
          model[path] = blob;
      }
      const std::string difference = FirstDifference(exported, model);
      if (!difference.empty()) {
        fail("commit " + std::to_string(matched + 1) + " '" + subject + "': " + difference);
        return false;
      }
      ++matched;
      return true;
    }
    fail("commit " + std::to_string(matched + 1) + " '" + subject +
         "' is no acknowledged change next in its folder");
    return false;
  };
  std::istringstream lines(ReadText(folder / "log.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("commit ", 0) == 0) {
      // A commit's file lines follow its header, so it is complete only when the next header
      // arrives.
      if (!close()) return matched;
      subject = line.substr(7);
      open = true;
      continue;
    }
    // ":<mode> <mode> <blob> <blob> <status>\t<path>"
    const std::size_t tab = line.find('\t');
    // Skips blank lines, and keeps the subtraction of 42 below from wrapping around.
    if (line.empty() || line[0] != ':' || tab == std::string::npos || tab < 42) continue;
    const std::string path = line.substr(tab + 1);
    const char status = line[tab - 1];
    if (status == 'D')
      exported.erase(path);
    else
      exported[path] = line.substr(tab - 42, 40);
  }
  // No header follows the last commit, so it is compared here.
  if (!close()) return matched;
  for (std::size_t f = 0; f < folders.size(); ++f)
    for (std::size_t c = next[f]; c < folders[f]->size(); ++c)
      if (!(*folders[f])[c].Tree.empty())
        fail("change '" + (*folders[f])[c].Description + "' is not in the export");
  return matched;
}

}  // namespace KORVAN::Test
