#pragma once
// The trace log: the process-wide diagnostic channel for developers and support staff.
//
// Code that traces owns a CTrace channel bound to one category bit and writes printf-style
// lines through it. A line is produced only when the process trace mask holds the channel's
// category; with the default mask of 0 a trace call costs one AND of two 32-bit values.
//
// Trace mask: the low bits select categories (traceSDK ... traceProxy below), three high bits
// decorations and outputs:
//   kTraceSourcePosition  0x10000000  "[<file>:<line>] " from the channel
//   kTraceTickCount       0x20000000  "[<ms>] ", the monotonic clock in milliseconds, 32-bit
//   kTraceToFile          0x40000000  every line also goes to the trace file
//
// A line is "<prefix><tick><position><message>". The message is cut to 2047 characters
// (counted in UTF-16 units, never inside a character). Callers end their formats with "\n";
// the trace adds no line end, and writes every other control character of the message escaped
// (EscapeControlCharacters), so that no traced text forges a line. Passwords never reach an output: the value of every key that
// names one ("password", "pwd", "passwd", in any case and within longer key names) becomes
// asterisks (MaskPasswords).
//
// Outputs, all under one process-wide lock so lines of different threads never interleave:
//   debug output  the line cut to 1023 characters, handed to the sink set by SetDebugOutput
//                 (the counterpart of a debugger's output channel); none by default
//   trace file    <trace folder>/korvan-trace.<pid>.log, opened on the first line that needs it
//                 (and tried again on each later one while it is not open), then kept open for
//                 the rest of the process: changing the folder later does not move it. The
//                 trace folder is the trace directory when set, else the private folder
//                 <$TMPDIR or /tmp>/korvan-trace-<uid> (created with mode 0700; refused when
//                 someone else's or open to others). The file is opened for appending without
//                 following a symbolic link, created with mode 0600, never truncated.
// No trace failure reaches the caller: a file that cannot be opened or written only drops the
// file output.
//
// The mask and folder are set once at start-up, from the settings file (LoadSettings).

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

// Categories and their line prefixes ("traceSDK: " ...).
inline constexpr std::uint32_t traceSDK = 0x00000002;
inline constexpr std::uint32_t traceMSG = 0x00000004;
inline constexpr std::uint32_t traceVS = 0x00000008;
inline constexpr std::uint32_t traceSHELL = 0x00000010;
inline constexpr std::uint32_t traceWSMON = 0x00000020;
inline constexpr std::uint32_t traceSERVER = 0x00000040;
inline constexpr std::uint32_t traceDB = 0x00000080;
inline constexpr std::uint32_t traceProxy = 0x00000100;
// Decorations and outputs.
inline constexpr std::uint32_t kTraceSourcePosition = 0x10000000;
inline constexpr std::uint32_t kTraceTickCount = 0x20000000;
inline constexpr std::uint32_t kTraceToFile = 0x40000000;

// The server settings values the trace reads (group Platform::kServerSettingsGroup).
inline constexpr char kTraceMaskSetting[] = "TraceMask";
inline constexpr char kTraceDirSetting[] = "TraceDir";

class CTrace {
 public:
  // The longest message, and the longest line on the debug output, in UTF-16 units.
  static constexpr std::size_t kMaxMessageUnits = 2047;
  static constexpr std::size_t kMaxDebugLineUnits = 1023;

  // Receives each line for the debug output.
  using DebugOutput = std::function<void(std::string_view line)>;

  // Binds the channel to one category bit; its source file is empty and its line 0.
  explicit CTrace(std::uint32_t category) : m_category(category) {}

  // Writes one line when the trace mask holds the channel's category.
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  static void SetTraceMask(std::uint32_t mask);
  static std::uint32_t GetTraceMask();
  // The folder for the trace file; "" chooses the private default folder.
  static void SetTraceDirectory(const std::string& folder);
  static std::string GetTraceDirectory();
  // Replaces the debug-output sink; an empty function drops the debug output.
  static void SetDebugOutput(DebugOutput sink);

  // Sets the mask from "TraceMask" when it is a 32-bit number (any other value leaves the mask
  // as it is) and the directory from "TraceDir" when present, both from the server's group of
  // the settings file.
  static void LoadSettings(const std::string& settingsFile);

  // The default trace folder: <temporary folder>/korvan-trace-<effective uid>.
  static std::string GetDefaultTraceDirectory();
  // The trace file's path in a folder: <folder>/korvan-trace.<process id>.log.
  static std::string GetTraceFilePath(const std::string& folder);

  // Closes the trace file and restores mask 0, no directory and no sink. Tests only.
  static void ResetForTesting();

 private:
  void WriteLine(std::uint32_t mask, const char* format, va_list arguments) const;

  std::uint32_t m_category;
  std::string m_sourceFile;
  std::int32_t m_sourceLine = 0;
};

// The text with the value of every password key replaced by asterisks. A key is the run of
// letters, digits, "_" and "-" before an "=" (blanks and an apostrophe between them allowed);
// it names a password when, lower-cased, it contains "password", "passwd" or "pwd". The value
// runs, as in a connection string, to the next ";" or "," outside apostrophes, or to a line end
// outside apostrophes, or to the end of the text (a line end there is kept).
std::string MaskPasswords(std::string_view text);

// The byte length of the longest leading part of the text that holds at most `maxUnits`
// UTF-16 units and ends at a character boundary. A byte that starts no valid UTF-8 character
// counts as one unit.
std::size_t CutToUtf16Units(std::string_view text, std::size_t maxUnits);

}  // namespace KORVAN::VCM
