#pragma once
// Running programs from tests through the shell, and importing a fast-import stream into a new
// git repository that git fsck --strict then judges (the exporter's program tests and the
// acceptance test).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.h"

namespace KORVAN::Test {

struct TProgramRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A text as one shell word.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Runs a shell command in a folder; standard output and error are kept in files there.
inline TProgramRun RunIn(const std::filesystem::path& folder, const std::string& command) {
  const std::string line = "cd " + ShellQuote(folder.string()) + " && { " + command +
                           " ; } >run.out 2>run.err; echo $? >run.status";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  TProgramRun run;
  run.Status = std::atoi(ReadFileText(folder / "run.status").c_str());
  run.Out = ReadFileText(folder / "run.out");
  run.Err = ReadFileText(folder / "run.err");
  return run;
}

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Imports the stream into a new git repository `name` in the folder and checks it with
// git fsck --strict (HEAD pointed at the first branch, so that git has nothing to remark).
inline std::filesystem::path ImportInto(const std::filesystem::path& folder,
                                        const std::string& stream, const std::string& name) {
  const std::filesystem::path git = folder / name;
  WriteFileBytes(folder / (name + ".fi"), stream);
  const TProgramRun init = RunIn(folder, "git init -q " + ShellQuote(name));
  EXPECT_EQ(init.Status, 0) << init.Err;
  const TProgramRun import =
      RunIn(git, "git fast-import --quiet <" + ShellQuote((folder / (name + ".fi")).string()));
  EXPECT_EQ(import.Status, 0) << import.Err;
  const TProgramRun head = RunIn(
      git,
      "git symbolic-ref HEAD \"$(git for-each-ref --count=1 --format='%(refname)' refs/heads)\"");
  EXPECT_EQ(head.Status, 0) << head.Err;
  const TProgramRun fsck = RunIn(git, "git fsck --strict --no-progress");
  EXPECT_EQ(fsck.Status, 0) << fsck.Out << fsck.Err;
  EXPECT_EQ(fsck.Out + fsck.Err, "");
  return git;
}

}  // namespace KORVAN::Test
