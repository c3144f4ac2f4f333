// CApplication: the plug-in host's interface. The task list is guarded by the application lock
// in every operation, because a registration may grow (and so move) the array while the host
// reads or writes another task's state from a different thread.

#include <cstring>
#include <string>
#include <string_view>

#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/Utf8.h"

namespace KORVAN::VSM {

namespace {

std::string_view HostText(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text, std::strlen(text));
}

// The host's ASCII texts: each byte is one character (bytes above 0x7F as the characters of the
// same number).
std::string FromAscii(const char* text) {
  std::string out;
  for (const char c : HostText(text)) VCM::AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// The host's texts in the system's encoding, which is UTF-8 here; a text that is not valid in
// it converts to the empty text.
std::string FromSystemEncoding(const char* text) {
  const std::string_view view = HostText(text);
  return VCM::IsValidUtf8(view) ? std::string(view) : std::string();
}

// The index is compared with the count as an unsigned number, so a negative one is above it;
// index 0 is not, and reaches the array's bounds check.
bool AboveCount(std::int32_t index, std::int32_t count) {
  return static_cast<std::uint32_t>(index) > static_cast<std::uint32_t>(count);
}

}  // namespace

std::int32_t CApplication::RegisterTask(const char* text1, const char* text2, const char* text3) {
  TPluginTask task;
  task.Text1 = FromAscii(text1);
  task.Text2 = FromAscii(text2);
  task.Text3 = FromAscii(text3);
  task.State = 1;
  task.Value = 0;
  VCM::CCriticalSectionGuard guard(m_lock);
  m_pluginTasks.Add(std::move(task));
  return m_pluginTasks.GetCount();
}

std::uint32_t CApplication::GetTaskState(std::int32_t index) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (AboveCount(index, m_pluginTasks.GetCount())) return 0;
  return m_pluginTasks[index - 1].State;
}

void CApplication::SetTaskState(std::int32_t index, std::uint32_t state) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (AboveCount(index, m_pluginTasks.GetCount())) return;
  TPluginTask& task = m_pluginTasks[index - 1];
  task.State = state;
  if (state == 1) task.Value = 0;
}

std::uint32_t CApplication::GetTaskValue(std::int32_t index) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (AboveCount(index, m_pluginTasks.GetCount())) return 0;
  return m_pluginTasks[index - 1].Value;
}

void CApplication::SetTaskValue(std::int32_t index, std::uint32_t value) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (AboveCount(index, m_pluginTasks.GetCount())) return;
  m_pluginTasks[index - 1].Value = value;
}

void CApplication::ReportInfo(const char* text) {
  ReportEvent(0, 0, 0, Event::I0040, FromSystemEncoding(text));
}

void CApplication::ReportWarning(const char* text) {
  ReportEvent(0, 0, 0, Event::W0480, FromSystemEncoding(text));
}

void CApplication::ReportError(const char* text) {
  ReportEvent(0, 0, 0, Event::E0600, FromSystemEncoding(text));
}

}  // namespace KORVAN::VSM
