#pragma once
// Generated histories for the benchmarks that build a repository (the exporter's, the submit's),
// written in the repository builder's script language (tests/support/BuildScript.h). Each shape
// comes from a fixed seed: equal arguments give equal scripts on every machine.
//
//   uniform  three streams (Bench/Main, Bench/Dev off it after a third of the history, Bench/Fix
//            off Dev after two thirds); each change adds or rewrites whole one to three text
//            files of 0.1 to 4 KB among 200 per stream, every 40th a 50 KB binary; three 1 MB
//            binaries.
//   real     work as it comes: five streams (Work/Main; Dev off Main at a tenth of the history,
//            Topic off Dev at three tenths, Fix off Main at half, Next off Dev at seven tenths),
//            each starting with a bulk add of a tree; then changes of one to three items (one in
//            twenty of five to twelve) drawn from edits of a few lines in text files of 0.1 to
//            18 KB, half of them in a few hot files (long delta chains), adds, renames in place,
//            moves to other folders, deletes, reinstated deletes (an add of a name the stream
//            deleted), binaries of 1 to 300 KB added and replaced, and two large binaries: 4 MB
//            in Main (replaced at half the history) and 2 MB in Dev. Messages of one to three
//            lines.
//   hot      the real shape with its edits gathered on few, large files, as a long-lived project
//            has them: three hot files per stream instead of eight, each of 300 to 900 lines
//            (about 13 to 40 KB), edited by as many lines removed as added, so that they keep
//            their size; half of all edits go to them, so each is edited hundreds of times
//            (several hundred revisions at 8,000 changes, thousands at 32,000): the reverse-delta
//            chains a reader walks grow with the history.
//   wide     many small files in every change, so that what a revision costs whatever its size
//            shows: Work/Main starts with a tree of 50,000 texts of 0.05 to 2 KB in 1,000
//            folders, Work/Dev (off Main at half the history) with one of 2,000; every other
//            change edits a line or two in each of 10 to 60 of its stream's files (one in
//            twenty adds a few files, one in fifty deletes one).
// The largest file is the same at every length of every shape (LargestFile), so that what
// follows the length of the history is told apart from what follows the largest file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace KORVAN::Bench {

enum class EHistoryShape { kUniform, kReal, kHot, kWide };

// The shorter history lengths, in changes, that a shape needs (its streams' branch points).
inline constexpr int kMinHistoryChanges = 10;

inline const char* ShapeName(EHistoryShape shape) {
  switch (shape) {
    case EHistoryShape::kUniform:
      return "uniform";
    case EHistoryShape::kReal:
      return "real";
    case EHistoryShape::kHot:
      return "hot";
    default:
      return "wide";
  }
}

inline bool ParseShape(std::string_view name, EHistoryShape& shape) {
  if (name == "uniform") shape = EHistoryShape::kUniform;
  else if (name == "real") shape = EHistoryShape::kReal;
  else if (name == "hot") shape = EHistoryShape::kHot;
  else if (name == "wide") shape = EHistoryShape::kWide;
  else return false;
  return true;
}

// The trunk of a shape, as the exporter names it.
inline const char* TrunkStream(EHistoryShape shape) {
  return shape == EHistoryShape::kUniform ? "Bench/Main" : "Work/Main";
}

// The wide shape's texts: at most this many lines of at most 64 bytes.
inline constexpr std::uint32_t kWideMostLines = 32;

inline std::uint64_t LargestFile(EHistoryShape shape) {
  switch (shape) {
    case EHistoryShape::kUniform:
      return 1000000;
    case EHistoryShape::kWide:
      return kWideMostLines * 64;  // a bound: no text is larger
    default:
      return 4000000;
  }
}

namespace Shapes {

// A small deterministic generator (64-bit LCG).
struct TRandom {
  std::uint64_t State;
  std::uint32_t Next(std::uint32_t bound) {
    State = State * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((State >> 33) % bound);
  }
  // From `low` to `high`, log-uniform: small values as often as large ones per doubling.
  std::uint32_t LogUniform(std::uint32_t low, std::uint32_t high) {
    const double ratio = static_cast<double>(high) / low;
    return static_cast<std::uint32_t>(low * std::pow(ratio, Next(1024) / 1023.0));
  }
};

// A quoted token of the script language.
inline std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else out += c;
  }
  return out + "\"";
}

// `n` intervals of `step` seconds after 2010-01-01.
inline std::string Time(int n, int step) {
  const std::time_t time = 1262304000 + static_cast<std::time_t>(n) * step;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&time));
  return text;
}

inline std::string Uniform(int changes) {
  constexpr std::uint64_t kSeed = 20240601;
  TRandom random{kSeed};
  std::ostringstream script;
  for (int u = 1; u <= 4; ++u) script << "user u" << u << " u" << u << "@example.com\n";
  script << "stream Bench/Main\n";
  const char* streams[] = {"Bench/Main", "Bench/Dev", "Bench/Fix"};
  std::map<std::string, int> revisions;  // path -> edits so far
  int large = 0;
  for (int i = 0; i < changes; ++i) {
    if (i == changes / 3) script << "stream Bench/Dev base Bench/Main\n";
    if (i == 2 * changes / 3) script << "stream Bench/Fix base Bench/Dev\n";
    const int open = i < changes / 3 ? 1 : i < 2 * changes / 3 ? 2 : 3;
    const std::string stream = streams[random.Next(open)];
    // Each stream edits the files it added itself.
    const std::string own = stream.substr(stream.find('/') + 1) + "/";
    script << "change " << stream << " u" << 1 + random.Next(4) << " " << Time(i, 3600)
           << " Change " << i << "\n";
    const int items = 1 + static_cast<int>(random.Next(3));
    for (int k = 0; k < items; ++k) {
      const std::string path = own + "src/d" + std::to_string(random.Next(20)) + "/f" +
                               std::to_string(random.Next(10)) + ".txt";
      const int rev = ++revisions[path];
      std::string text;
      const std::uint32_t lines = 2 + random.Next(100);
      for (std::uint32_t l = 0; l < lines; ++l)
        text += "line " + std::to_string(l) + " of " + path + " at " + std::to_string(rev) + "\n";
      script << "  " << (rev == 1 ? "add" : "edit") << " " << path << " " << Quoted(text) << "\n";
    }
    if (i % 40 == 7) {
      const std::string path = own + "bin/m" + std::to_string(random.Next(8)) + ".bin";
      script << "  " << (++revisions[path] == 1 ? "add" : "edit") << " " << path
             << " random:50000:" << i << "\n";
    }
    if (i % (changes / 3) == changes / 6 && large < 3)
      script << "  add " << own << "big/l" << large++ << ".bin random:"
             << LargestFile(EHistoryShape::kUniform) << ":" << i << "\n";
    script << "end\n";
  }
  return script.str();
}

// The real shape's files of one stream: text contents (as lines), binaries (their sizes), and
// what it deleted (kept for a reinstate).
struct TStreamFiles {
  std::string Prefix;  // the folder its own files live under
  std::vector<std::string> Texts;  // paths, the hot ones first
  std::map<std::string, std::vector<std::string>> Lines;
  std::vector<std::string> Binaries;
  std::map<std::string, std::vector<std::string>> Deleted;
  bool Started = false;
};

class CRealHistory {
 public:
  // `hot`: the hot shape (few, large hot files that keep their size).
  CRealHistory(int changes, bool hot) : m_changes(changes), m_hot(hot), m_hotFiles(hot ? 3 : 8) {}

  std::string Make() {
    for (int u = 1; u <= 6; ++u) m_script << "user dev" << u << " dev" << u << "@example.com\n";
    m_script << "stream Work/Main\n";
    Open("Work/Main", "main");
    for (int i = 0; i < m_changes; ++i) {
      if (i == m_changes / 10) Branch("Work/Dev", "Work/Main", "dev");
      if (i == 3 * m_changes / 10) Branch("Work/Topic", "Work/Dev", "topic");
      if (i == m_changes / 2) Branch("Work/Fix", "Work/Main", "fix");
      if (i == 7 * m_changes / 10) Branch("Work/Next", "Work/Dev", "next");
      Change(i);
    }
    return m_script.str();
  }

 private:
  static constexpr std::uint64_t kSeed = 20261215;
  static constexpr std::uint32_t kSecondBinary = 2000000;

  void Open(const std::string& stream, const std::string& prefix) {
    m_streams.push_back(stream);
    m_files[stream].Prefix = prefix;
  }
  void Branch(const std::string& stream, const std::string& base, const std::string& prefix) {
    m_script << "stream " << stream << " base " << base << "\n";
    Open(stream, prefix);
  }

  std::string Line() {
    static const char* const kWords[] = {"value", "count", "table", "stream", "buffer", "index",
                                         "result", "offset", "length", "record", "entry", "page"};
    std::string line(2 * m_random.Next(4), ' ');
    line += kWords[m_random.Next(12)];
    line += "_" + std::to_string(m_random.Next(1000)) + " = ";
    line += kWords[m_random.Next(12)];
    line += "(" + std::to_string(m_random.Next(100000)) + ", ";
    line += kWords[m_random.Next(12)];
    line += ");";
    if (m_random.Next(4) == 0) line += "  // " + std::string(kWords[m_random.Next(12)]);
    return line;
  }
  std::vector<std::string> NewText(bool large) {
    std::vector<std::string> lines(large ? m_random.LogUniform(300, 900)
                                         : m_random.LogUniform(3, 400));
    for (std::string& line : lines) line = Line();
    return lines;
  }
  static std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) (text += line) += '\n';
    return text;
  }
  // A few lines replaced, inserted or removed; `balanced`: as many removed as inserted, on
  // average, so that the text keeps its size over many edits.
  void Edit(std::vector<std::string>& lines, bool balanced = false) {
    const std::uint32_t edits = 1 + m_random.Next(4);
    for (std::uint32_t e = 0; e < edits; ++e) {
      const std::uint32_t at = m_random.Next(static_cast<std::uint32_t>(lines.size()) + 1);
      switch (m_random.Next(3)) {
        case 0:
          if (at < lines.size()) {
            lines[at] = Line();
            break;
          }
          [[fallthrough]];
        case 1:
          for (std::uint32_t n = 1 + m_random.Next(5); n > 0; --n)
            lines.insert(lines.begin() + at, Line());
          break;
        default:
          if (balanced) {
            const std::uint32_t n = 1 + m_random.Next(5);
            if (lines.size() > 3 + n && at + n <= lines.size())
              lines.erase(lines.begin() + at, lines.begin() + at + n);
          } else if (lines.size() > 3 && at < lines.size()) {
            lines.erase(lines.begin() + at);
          }
      }
    }
  }
  std::string Folder(const TStreamFiles& files) {
    static const char* const kFolders[] = {"src/core", "src/io",   "src/net/proto", "src/ui",
                                           "lib",      "include",  "docs",          "tests/unit",
                                           "tests/io", "tools/gen"};
    return files.Prefix + "/" + kFolders[m_random.Next(10)];
  }
  std::string NewName(const TStreamFiles& files, const char* extension) {
    return Folder(files) + "/f" + std::to_string(m_names++) + extension;
  }

  void Item(const char* kind, const std::string& path, const std::string& rest) {
    m_script << "  " << kind << " " << Quoted(path);
    if (!rest.empty()) m_script << " " << rest;
    m_script << "\n";
  }
  void AddText(TStreamFiles& files) {
    const std::string path = NewName(files, ".c");
    // In the hot shape the files that become hot (the first of a stream) are the large ones.
    files.Lines[path] = NewText(m_hot && files.Texts.size() < m_hotFiles);
    files.Texts.push_back(path);
    Item("add", path, Quoted(Join(files.Lines[path])));
  }
  // A binary added or replaced; a large one is kept out of the list the draws pick from, so
  // that the largest file stays the same.
  void AddBinary(TStreamFiles& files, const std::string& path, std::uint32_t size,
                 bool large = false) {
    const bool edit = std::find(files.Binaries.begin(), files.Binaries.end(), path) !=
                          files.Binaries.end() ||
                      (large && !m_large.insert(path).second);
    if (!edit && !large) files.Binaries.push_back(path);
    Item(edit ? "edit" : "add", path,
         "random:" + std::to_string(size) + ":" + std::to_string(m_seeds++));
  }

  // One item on a file the change has not touched yet; false when the draw finds none.
  bool RandomItem(TStreamFiles& files, std::set<std::string>& touched) {
    const std::uint32_t draw = m_random.Next(100);
    const auto pick = [&](const std::vector<std::string>& paths, bool hot) -> std::string {
      if (paths.empty()) return {};
      const auto size = static_cast<std::uint32_t>(paths.size());
      const std::uint32_t at = hot ? m_random.Next(std::min<std::uint32_t>(size, m_hotFiles))
                                   : m_random.Next(size);
      return touched.count(paths[at]) ? std::string() : paths[at];
    };
    const auto forget = [&](std::vector<std::string>& paths, const std::string& path) {
      paths.erase(std::find(paths.begin(), paths.end(), path));
    };
    if (draw < 62) {  // an edit, half of them in the hot files
      const std::string path = pick(files.Texts, m_random.Next(2) == 0);
      if (path.empty()) return false;
      Edit(files.Lines[path], m_hot && IsHot(files, path));
      Item("edit", path, Quoted(Join(files.Lines[path])));
      touched.insert(path);
    } else if (draw < 76) {
      AddText(files);
      touched.insert(files.Texts.back());
    } else if (draw < 84) {  // a rename in place or a move; half of them with an edit
      const std::string path = pick(files.Texts, false);
      if (path.empty() || IsHot(files, path)) return false;
      const std::string folder = path.substr(0, path.rfind('/'));
      const std::string target = draw < 80 ? folder + "/r" + std::to_string(m_names++) + ".c"
                                           : NewName(files, ".c");
      std::vector<std::string> lines = std::move(files.Lines[path]);
      files.Lines.erase(path);
      std::string content;
      if (m_random.Next(2) == 0) {
        Edit(lines);
        content = Quoted(Join(lines));
      }
      m_script << "  rename " << Quoted(path) << " " << Quoted(target);
      if (!content.empty()) m_script << " " << content;
      m_script << "\n";
      *std::find(files.Texts.begin(), files.Texts.end(), path) = target;
      files.Lines[target] = std::move(lines);
      touched.insert(path);
      touched.insert(target);
    } else if (draw < 90) {  // a delete, kept for a later reinstate
      if (files.Texts.size() < 2 * m_hotFiles) return false;
      const std::string path = pick(files.Texts, false);
      if (path.empty() || IsHot(files, path)) return false;
      Item("delete", path, "");
      files.Deleted[path] = std::move(files.Lines[path]);
      files.Lines.erase(path);
      forget(files.Texts, path);
      touched.insert(path);
    } else if (draw < 94) {  // a reinstate: the deleted name comes back, edited
      if (files.Deleted.empty()) return false;
      auto deleted = files.Deleted.begin();
      std::advance(deleted, m_random.Next(static_cast<std::uint32_t>(files.Deleted.size())));
      if (touched.count(deleted->first)) return false;
      const std::string path = deleted->first;
      std::vector<std::string> lines = std::move(deleted->second);
      files.Deleted.erase(deleted);
      Edit(lines);
      Item("add", path, Quoted(Join(lines)));
      files.Lines[path] = std::move(lines);
      files.Texts.push_back(path);
      touched.insert(path);
    } else {  // a binary added or replaced
      std::string path = m_random.Next(3) == 0 ? pick(files.Binaries, false) : std::string();
      if (path.empty()) path = NewName(files, ".bin");
      if (touched.count(path)) return false;
      AddBinary(files, path, m_random.LogUniform(1000, 300000));
      touched.insert(path);
    }
    return true;
  }
  bool IsHot(const TStreamFiles& files, const std::string& path) const {
    const auto end = files.Texts.begin() + std::min<std::size_t>(files.Texts.size(), m_hotFiles);
    return std::find(files.Texts.begin(), end, path) != end;
  }

  void AddLargest(TStreamFiles& files) {
    AddBinary(files, "main/assets/large.bin",
              static_cast<std::uint32_t>(LargestFile(EHistoryShape::kReal)), true);
  }

  void Change(int i) {
    // Main weighs three, every other open stream two.
    std::uint32_t weight = 1 + 2 * static_cast<std::uint32_t>(m_streams.size());
    std::uint32_t draw = m_random.Next(weight);
    std::size_t chosen = 0;
    if (draw >= 3) chosen = 1 + (draw - 3) / 2;
    const std::string& stream = m_streams[chosen];
    TStreamFiles& files = m_files[stream];
    m_script << "change " << stream << " dev" << 1 + m_random.Next(6) << " " << Time(i, 1000)
             << " ";
    std::string message = "Change " + std::to_string(i) + ": " + Line();
    for (std::uint32_t extra = m_random.Next(3); extra > 0; --extra) message += "\n\n" + Line();
    m_script << Quoted(message) << "\n";
    std::set<std::string> touched;
    if (!files.Started) {
      // A stream starts with a tree of its own.
      files.Started = true;
      for (int n = 0; n < 12; ++n) AddText(files);
      if (stream == "Work/Main") AddLargest(files);
      if (stream == "Work/Dev") AddBinary(files, "dev/assets/media.bin", kSecondBinary, true);
    } else {
      // The largest file is replaced once, by Main's first change from half the history on.
      if (i >= m_changes / 2 && stream == "Work/Main" && !m_replaced) {
        m_replaced = true;
        AddLargest(files);
      }
      const std::uint32_t items =
          m_random.Next(20) == 0 ? 5 + m_random.Next(8) : 1 + m_random.Next(3);
      std::uint32_t written = 0;
      for (std::uint32_t tries = 0; written < items && tries < 4 * items; ++tries)
        if (RandomItem(files, touched)) ++written;
      if (written == 0) AddText(files);
    }
    m_script << "end\n";
  }

  int m_changes;
  bool m_hot;
  std::uint32_t m_hotFiles;  // the first texts of each stream's list
  TRandom m_random{kSeed};
  std::ostringstream m_script;
  std::vector<std::string> m_streams;  // open ones, in the order they were made
  std::map<std::string, TStreamFiles> m_files;
  int m_names = 0;
  std::uint64_t m_seeds = 1;
  std::set<std::string> m_large;
  bool m_replaced = false;
};

// The wide shape: changes of many small files.
class CWideHistory {
 public:
  explicit CWideHistory(int changes) : m_changes(changes) {}

  std::string Make() {
    for (int u = 1; u <= 6; ++u) m_script << "user dev" << u << " dev" << u << "@example.com\n";
    m_script << "stream Work/Main\n";
    for (int i = 0; i < m_changes; ++i) {
      const bool dev = i >= m_changes / 2 && m_random.Next(2) == 0;
      if (i == m_changes / 2) m_script << "stream Work/Dev base Work/Main\n";
      Change(i, dev ? m_dev : m_main, dev ? "Work/Dev" : "Work/Main");
    }
    return m_script.str();
  }

 private:
  static constexpr std::uint64_t kSeed = 20261217;
  static constexpr int kMainTree = 50000;
  static constexpr int kDevTree = 2000;

  struct TFiles {
    std::string Prefix;
    std::vector<std::string> Paths;
    std::map<std::string, std::vector<std::string>> Lines;
  };

  std::string Line() {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "key", "value",
                                         "name",  "size", "mode",  "path",  "id",  "flag"};
    std::string line = kWords[m_random.Next(12)];
    line += " = ";
    line += kWords[m_random.Next(12)];
    line += "." + std::to_string(m_random.Next(100000)) + ";";
    return line;  // under 64 bytes with its line end
  }
  static std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) (text += line) += '\n';
    return text;
  }
  void Add(TFiles& files) {
    const int n = m_names++;
    const std::string path = files.Prefix + "/d" + std::to_string(n % 1000 / 20) + "/e" +
                             std::to_string(n % 20) + "/f" + std::to_string(n) + ".txt";
    std::vector<std::string> lines(m_random.LogUniform(1, kWideMostLines));
    for (std::string& line : lines) line = Line();
    m_script << "  add " << Quoted(path) << " " << Quoted(Join(lines)) << "\n";
    files.Lines[path] = std::move(lines);
    files.Paths.push_back(path);
  }
  void Change(int i, TFiles& files, const char* stream) {
    m_script << "change " << stream << " dev" << 1 + m_random.Next(6) << " " << Time(i, 1000)
             << " " << Quoted("Change " + std::to_string(i) + ": " + Line()) << "\n";
    if (files.Paths.empty()) {
      files.Prefix = &files == &m_main ? "main" : "dev";
      for (int n = &files == &m_main ? kMainTree : kDevTree; n > 0; --n) Add(files);
    } else {
      std::set<std::string> touched;
      for (std::uint32_t n = 10 + m_random.Next(51); n > 0; --n) {
        const std::string& path =
            files.Paths[m_random.Next(static_cast<std::uint32_t>(files.Paths.size()))];
        if (!touched.insert(path).second) continue;
        std::vector<std::string>& lines = files.Lines[path];
        for (std::uint32_t e = 1 + m_random.Next(2); e > 0; --e)
          lines[m_random.Next(static_cast<std::uint32_t>(lines.size()))] = Line();
        m_script << "  edit " << Quoted(path) << " " << Quoted(Join(lines)) << "\n";
      }
      if (m_random.Next(20) == 0)
        for (std::uint32_t n = 1 + m_random.Next(5); n > 0; --n) Add(files);
      if (m_random.Next(50) == 0) {
        const std::uint32_t at = m_random.Next(static_cast<std::uint32_t>(files.Paths.size()));
        const std::string path = files.Paths[at];
        if (!touched.count(path)) {
          m_script << "  delete " << Quoted(path) << "\n";
          files.Lines.erase(path);
          files.Paths.erase(files.Paths.begin() + at);
        }
      }
    }
    m_script << "end\n";
  }

  int m_changes;
  TRandom m_random{kSeed};
  std::ostringstream m_script;
  TFiles m_main, m_dev;
  int m_names = 0;  // the number in every new name, so that no name comes twice
};

}  // namespace Shapes

// The build script of a history of `changes` changes (at least kMinHistoryChanges).
inline std::string MakeHistoryScript(EHistoryShape shape, int changes) {
  if (shape == EHistoryShape::kUniform) return Shapes::Uniform(changes);
  if (shape == EHistoryShape::kWide) return Shapes::CWideHistory(changes).Make();
  return Shapes::CRealHistory(changes, shape == EHistoryShape::kHot).Make();
}

// The command line the benchmarks on generated histories share:
//   CHANGES ... --shape=uniform|real|hot|wide --backend=sqlite|native --runs=N --keep=DIR
struct THistoryBenchOptions {
  EHistoryShape Shape = EHistoryShape::kUniform;
  bool Native = false;
  int Runs = 5;
  std::optional<std::filesystem::path> Keep;
  std::vector<int> Lengths;

  // Takes one argument; false when it is none of the above (nor a valid value of one).
  bool Take(const char* argument) {
    char* end = nullptr;
    if (std::strncmp(argument, "--runs=", 7) == 0) {
      Runs = static_cast<int>(std::strtol(argument + 7, &end, 10));
      return *end == '\0' && Runs >= 1;
    }
    if (std::strncmp(argument, "--shape=", 8) == 0) return ParseShape(argument + 8, Shape);
    if (std::strncmp(argument, "--backend=", 10) == 0) {
      Native = std::strcmp(argument + 10, "native") == 0;
      return Native || std::strcmp(argument + 10, "sqlite") == 0;
    }
    if (std::strncmp(argument, "--keep=", 7) == 0 && argument[7] != '\0') {
      Keep = std::filesystem::absolute(argument + 7);
      return true;
    }
    const long changes = std::strtol(argument, &end, 10);
    if (*end != '\0' || changes < kMinHistoryChanges || changes > 1000000) return false;
    Lengths.push_back(static_cast<int>(changes));
    return true;
  }
  const char* BackEndName() const { return Native ? "native" : "sqlite"; }
  // An argument none of the program's: the usage, and the program ends.
  [[noreturn]] static void Refuse(const char* program, const char* argument, const char* usage) {
    std::fprintf(stderr, "%s: unexpected argument '%s'\nusage: %s %s\n", program, argument,
                 program, usage);
    std::exit(2);
  }
  // The folder of one history: "<shape>-<back end>-<changes>".
  std::string FolderName(int changes) const {
    return std::string(ShapeName(Shape)) + "-" + BackEndName() + "-" + std::to_string(changes);
  }
};

}  // namespace KORVAN::Bench
