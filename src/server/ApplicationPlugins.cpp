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

// The task of a host's index; null when the index is above the count (compared as unsigned
// numbers, so a negative index is above it). Index 0 is not, and reaches the array's bounds
// check. The caller holds the application lock.
CApplication::TPluginTask* TaskOfIndex(CArray<CApplication::TPluginTask>& tasks,
                                       std::int32_t index) {
  if (static_cast<std::uint32_t>(index) > static_cast<std::uint32_t>(tasks.GetCount()))
    return nullptr;
  return &tasks[index - 1];
}

// A state or value of a host's index; 0 when the index is above the count.
std::uint32_t FieldOfIndex(CArray<CApplication::TPluginTask>& tasks, std::int32_t index,
                           std::uint32_t CApplication::TPluginTask::*field) {
  const CApplication::TPluginTask* task = TaskOfIndex(tasks, index);
  return task != nullptr ? task->*field : 0;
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
  return FieldOfIndex(m_pluginTasks, index, &TPluginTask::State);
}

void CApplication::SetTaskState(std::int32_t index, std::uint32_t state) {
  VCM::CCriticalSectionGuard guard(m_lock);
  TPluginTask* task = TaskOfIndex(m_pluginTasks, index);
  if (task == nullptr) return;
  task->State = state;
  if (state == 1) task->Value = 0;
}

std::uint32_t CApplication::GetTaskValue(std::int32_t index) {
  VCM::CCriticalSectionGuard guard(m_lock);
  return FieldOfIndex(m_pluginTasks, index, &TPluginTask::Value);
}

void CApplication::SetTaskValue(std::int32_t index, std::uint32_t value) {
  VCM::CCriticalSectionGuard guard(m_lock);
  TPluginTask* task = TaskOfIndex(m_pluginTasks, index);
  if (task != nullptr) task->Value = value;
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
