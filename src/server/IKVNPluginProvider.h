#pragma once
// IKVNPluginProvider: what the server offers a plug-in host. The host registers its tasks,
// keeps a state and a value per task, writes messages into the server's event reporting and
// learns how its plug-ins reach the server over the network. CApplication implements it; the
// host may call any operation from any thread.
//
// Tasks are addressed by a 1-based index (the order of registration) and never removed. A task
// starts in state 1 with value 0; a plug-in may log on as "plugin_<index>" only while its task
// is in state 1, the server's stop sets state 2 and waits for the host to set value 3.
//
// The operations keep their order: a host compiled against this table calls them by slot.

#include <cstdint>
#include <string>

namespace KORVAN::VSM {

class IKVNPluginProvider {
 public:
  virtual ~IKVNPluginProvider() = default;

  // Appends a task with three texts (ASCII); answers its index, which is the new task count.
  virtual std::int32_t RegisterTask(const char* text1, const char* text2, const char* text3) = 0;
  // An index above the count (a negative one included) reads 0 and writes nothing; index 0
  // throws EArrayIndexOutOfRange.
  virtual std::uint32_t GetTaskState(std::int32_t index) = 0;
  // State 1 also resets the task's value to 0.
  virtual void SetTaskState(std::int32_t index, std::uint32_t state) = 0;
  virtual std::uint32_t GetTaskValue(std::int32_t index) = 0;
  virtual void SetTaskValue(std::int32_t index, std::uint32_t value) = 0;
  // Report the text (in the system's encoding) as a plug-in information, warning or error
  // event.
  virtual void ReportInfo(const char* text) = 0;
  virtual void ReportWarning(const char* text) = 0;
  virtual void ReportError(const char* text) = 0;
  // The low 16 bits of the server's TCP port.
  virtual std::uint16_t GetPort() = 0;
  // Always 0: the plug-in logon secret is wider than 32 bits; see GetLogonSecret.
  virtual std::uint32_t GetLogonNumber() = 0;
  // The plug-in logon secret as decimal text: the password a plug-in gives when it logs on as
  // "plugin_<index>".
  virtual std::string GetLogonSecret() = 0;
};

}  // namespace KORVAN::VSM
