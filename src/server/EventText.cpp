// Rendering of catalogue messages with their four parameters.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/EventCatalogue.h"
#include "vcm/Assert.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VSM {

// Turns catalogue events into text: a row index selects the entry, and its message is filled with
// up to four parameters. There are two ways to fill it: FormatEventMessage walks the message once,
// while SubstituteEventText runs one pass per parameter over the text built so far. The console
// line uses the second; the system log line takes text that is already rendered.
const TEventCatalogueRow& GetEventCatalogueRow(TEventRow row) {
  VCM_ASSERT(row.Index() < kEventCatalogueRowCount);
  return EventCatalogue[row.Index()];
}

std::string FormatEventText(TEventRow row, std::string_view p1, std::string_view p2,
                            std::string_view p3, std::string_view p4) {
  return FormatEventMessage(GetEventCatalogueRow(row).Message, p1, p2, p3, p4);
}

// Inserted parameters are not searched, so a "%2" inside p1 stays as it is. With p1 = "x", "a%1b"
// gives "axb".
std::string FormatEventMessage(std::string_view message, std::string_view p1, std::string_view p2,
                               std::string_view p3, std::string_view p4) {
  const std::array<std::string_view, 4> parameters{p1, p2, p3, p4};
  std::string result;
  std::size_t from = 0;
  for (std::size_t h = message.find('%'); h != std::string_view::npos;
       h = message.find('%', from)) {
    result.append(message.substr(from, h - from));
    if (h + 1 < message.size() && message[h + 1] >= '1' && message[h + 1] <= '4')
      result.append(parameters[static_cast<std::size_t>(message[h + 1] - '1')]);
    // Skips the percent sign and the character after it, even if that is no digit from 1 to 4:
    // "a%zb" gives "ab".
    from = h + 2;
    if (from >= message.size()) break;
  }
  // After a final '%', from is size + 1, where substr would throw; hence the test.
  if (from < message.size()) result.append(message.substr(from));
  return result;
}

// Placeholders other than %1 to %4 stay in the text, unlike in FormatEventMessage.
std::string SubstituteEventText(TEventRow row, std::string_view p1, std::string_view p2,
                                std::string_view p3, std::string_view p4) {
  std::string text = GetEventCatalogueRow(row).Message;
  const std::array<std::string_view, 4> parameters{p1, p2, p3, p4};
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const std::string placeholder{'%', static_cast<char>('1' + i)};
    // Each pass runs over the whole text; the replacement itself is not searched again by
    // the same pass.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + parameters[i].size()))
      text.replace(at, placeholder.size(), parameters[i]);
  }
  return text;
}

std::string MakeSystemLogMessage(const TEventCatalogueRow& row, std::string_view text) {
  return std::string(row.Code) + " (event " + std::to_string(row.Id.Value()) +
         "): " + std::string(text);
}

std::string MakeConsoleEventLine(TEventRow row, std::string_view p1, std::string_view p2,
                                 std::string_view p3, std::string_view p4) {
  const TEventCatalogueRow& entry = GetEventCatalogueRow(row);
  // Stands for every severity other than the two tested below.
  const char* severity = "Error";
  if (entry.Severity == kSeverityInformation) severity = "Information";
  if (entry.Severity == kSeverityWarning) severity = "Warning";
  // Parameters are escaped before they are inserted, so the message's own line breaks reach the
  // loop below unescaped.
  const std::string text =
      SubstituteEventText(row, VCM::EscapeControlCharacters(p1), VCM::EscapeControlCharacters(p2),
                          VCM::EscapeControlCharacters(p3), VCM::EscapeControlCharacters(p4));
  std::string line = std::string(severity) + " " + entry.Code + ": ";
  bool blank = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A run of line breaks becomes one space, written only once another character follows:
    // "a\r\n\nb\n" gives "a b", and the line's single newline comes last.
    if (blank) line.push_back(' ');
    blank = false;
    line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

}  // namespace KORVAN::VSM
