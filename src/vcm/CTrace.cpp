#include "vcm/CTrace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/File.h"
#include "platform/PrivateFiles.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

namespace {

// Read without the lock on every trace call: set once at start-up.
std::atomic<std::uint32_t> g_traceMask{0};

// Everything else of the trace lives under its lock. The state is never destroyed, so lines
// traced from static destructors still find it; the process exit closes the file.
struct TraceState {
  CCriticalSection lock;
  std::string directory;
  int file = -1;
  CTrace::DebugOutput debugOutput;
};

TraceState& State() {
  static TraceState* const state = new TraceState;
  return *state;
}

const char* CategoryPrefix(std::uint32_t category) {
  switch (category) {
    case traceSDK: return "traceSDK: ";
    case traceMSG: return "traceMSG: ";
    case traceVS: return "traceVS: ";
    case traceSHELL: return "traceSHELL: ";
    case traceWSMON: return "traceWSMON: ";
    case traceSERVER: return "traceSERVER: ";
    case traceDB: return "traceDB: ";
    case traceProxy: return "traceProxy: ";
    default: return "";
  }
}

// Milliseconds of the monotonic clock, which starts near the system's start, kept to 32 bits
// as a tick count is.
std::uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Opens the trace file when it is not open yet; the lock is held.
void EnsureTraceFile(TraceState& state) {
  if (state.file >= 0) return;
  std::string folder = state.directory;
  if (folder.empty()) {
    folder = CTrace::GetDefaultTraceDirectory();
    if (!Platform::EnsurePrivateDirectory(folder)) return;
  }
  state.file = Platform::OpenPrivateLogFile(CTrace::GetTraceFilePath(folder));
}

bool IsKeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool NamesPassword(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* fragment : {"password", "passwd", "pwd"}) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// The key before the "=" at `equals`: blanks and one apostrophe may stand between them.
std::string_view KeyBefore(std::string_view text, std::size_t equals) {
  std::size_t end = equals;
  while (end > 0 && text[end - 1] == ' ') --end;
  if (end > 0 && text[end - 1] == '\'') --end;
  std::size_t start = end;
  while (start > 0 && IsKeyCharacter(text[start - 1])) --start;
  return text.substr(start, end - start);
}

// The end of the value that starts at `start`: a value in braces (an ODBC connection string's
// "{…}", inside which "}}" stands for "}") ends after its closing brace; any other at the next
// ";" or "," or line end outside apostrophes. A brace or apostrophe left open runs to the end of
// the text less a final line end.
std::size_t ValueEnd(std::string_view text, std::size_t start) {
  if (start < text.size() && text[start] == '{') {
    for (std::size_t i = start + 1; i < text.size(); ++i) {
      if (text[i] != '}') continue;
      if (i + 1 < text.size() && text[i + 1] == '}') {
        ++i;
        continue;
      }
      return i + 1;
    }
    std::size_t end = text.size();
    while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    return end;
  }
  bool quoted = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && (c == ';' || c == ',' || c == '\r' || c == '\n')) {
      return i;
    }
  }
  std::size_t end = text.size();
  while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  return end;
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  static constexpr std::string_view kMask = "********";
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (std::size_t equals; (equals = text.find('=', from)) != std::string_view::npos;) {
    from = equals + 1;
    if (!NamesPassword(KeyBefore(text, equals))) continue;
    const std::size_t end = ValueEnd(text, from);
    out.append(text.substr(copied, from - copied));
    out.append(kMask);
    copied = end;
    from = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::size_t CutToUtf16Units(std::string_view text, std::size_t maxUnits) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  std::size_t units = 0;
  while (p < end) {
    const char* next = p;
    const auto codePoint = DecodeUtf8(next, end);
    const std::size_t width = (codePoint && *codePoint > 0xFFFF) ? 2 : 1;
    if (!codePoint) next = p + 1;
    if (units + width > maxUnits) break;
    units += width;
    p = next;
  }
  return static_cast<std::size_t>(p - begin);
}

void CTrace::Printf(const char* format, ...) const {
  const std::uint32_t mask = g_traceMask.load(std::memory_order_relaxed);
  if ((mask & m_category) == 0) return;
  va_list arguments;
  va_start(arguments, format);
  WriteLine(mask, format, arguments);
  va_end(arguments);
}

void CTrace::WriteLine(std::uint32_t mask, const char* format, va_list arguments) const {
  // Room for kMaxMessageUnits characters of any width plus one cut character: a UTF-8 byte
  // carries at least a third of a UTF-16 unit.
  std::array<char, (kMaxMessageUnits + 1) * 3 + 4> buffer;
  const int written = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  if (written < 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(written), buffer.size() - 1);
  std::string masked = MaskPasswords(std::string_view(buffer.data(), length));
  // The caller's line end stays; any other control character (from a user name, a path, a
  // statement) is escaped, so that no text can forge a line or drive a terminal.
  const bool lineEnd = !masked.empty() && masked.back() == '\n';
  if (lineEnd) masked.pop_back();
  std::string message = EscapeControlCharacters(masked);
  if (lineEnd) message.push_back('\n');
  message.resize(CutToUtf16Units(message, kMaxMessageUnits));

  std::string line = CategoryPrefix(m_category);
  if ((mask & kTraceTickCount) != 0) line += "[" + std::to_string(TickCount()) + "] ";
  if ((mask & kTraceSourcePosition) != 0) {
    line += "[" + m_sourceFile + ":" + std::to_string(m_sourceLine) + "] ";
  }
  line += message;

  TraceState& state = State();
  CCriticalSectionGuard guard(state.lock);
  if (state.debugOutput) {
    state.debugOutput(std::string_view(line).substr(0, CutToUtf16Units(line, kMaxDebugLineUnits)));
  }
  if ((mask & kTraceToFile) != 0) {
    EnsureTraceFile(state);
    // The descriptor is unbuffered: each line is in the file when the write returns. A failed
    // write only loses the line.
    if (state.file >= 0)
      static_cast<void>(Platform::WriteFile(state.file, line.data(), line.size()));
  }
}

void CTrace::SetTraceMask(std::uint32_t mask) {
  g_traceMask.store(mask, std::memory_order_relaxed);
}

std::uint32_t CTrace::GetTraceMask() { return g_traceMask.load(std::memory_order_relaxed); }

void CTrace::SetTraceDirectory(const std::string& folder) {
  TraceState& state = State();
  CCriticalSectionGuard guard(state.lock);
  state.directory = folder;
}

std::string CTrace::GetTraceDirectory() {
  TraceState& state = State();
  CCriticalSectionGuard guard(state.lock);
  return state.directory;
}

void CTrace::SetDebugOutput(DebugOutput sink) {
  TraceState& state = State();
  CCriticalSectionGuard guard(state.lock);
  state.debugOutput = std::move(sink);
}

void CTrace::LoadSettings(const std::string& settingsFile) {
  const std::string group = Platform::kServerSettingsGroup;
  if (const auto mask = Platform::ReadSettingNumber(settingsFile, group, kTraceMaskSetting)) {
    SetTraceMask(*mask);
  }
  if (const auto folder = Platform::ReadSettingText(settingsFile, group, kTraceDirSetting)) {
    SetTraceDirectory(*folder);
  }
}

std::string CTrace::GetDefaultTraceDirectory() {
  return Platform::GetTempFolder() + "/korvan-trace-" + std::to_string(Platform::CurrentUserId());
}

std::string CTrace::GetTraceFilePath(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "korvan-trace." + std::to_string(Platform::CurrentProcessId()) + ".log";
}

void CTrace::ResetForTesting() {
  SetTraceMask(0);
  TraceState& state = State();
  CCriticalSectionGuard guard(state.lock);
  if (state.file >= 0) Platform::CloseFile(state.file);
  state.file = -1;
  state.directory.clear();
  state.debugOutput = nullptr;
}

}  // namespace KORVAN::VCM
