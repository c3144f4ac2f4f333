/*
 * Builds an issue's reference text in one scan of the type's format, copying plain characters and
 * replacing directives, letters after '$', '@' or '^', by counters, names, date parts or field
 * values. The counters record is shared state: 'n', 'N' and 'U' advance it in place, so a format
 * with 'n' twice takes two numbers. Storing the changed record is left to the caller.
 */
#include "issues/IssueReference.h"

#include "vdb/CIterator.h"

namespace KORVAN::VDB {

namespace {

bool IsEscape(char c) { return c == '$' || c == '@' || c == '^'; }

std::string ZeroFilled(std::uint32_t number, int width) {
  std::string text = std::to_string(number);
  // A filled number has one digit more than the width: with width 3, 7 gets 3 + 1 - 1 = 3 zeros
  // and becomes 0007. Width 0 fills nothing, and longer numbers are not cut.
  if (width != 0 && text.size() <= static_cast<std::size_t>(width))
    text.insert(0, static_cast<std::size_t>(width) + 1 - text.size(), '0');
  return text;
}

std::string TwoDigits(int value) {
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

// LastChangeNo holds the number to hand out next, so the first call of a day returns 1 and stores
// 2. A stored 0 on the same day gives empty text and becomes 1.
std::string NumberOfDay(TIssueTypeReposRecord& counters, const wxDateTime& now) {
  const auto year = static_cast<std::uint16_t>(now.GetYear());
  const auto month = static_cast<std::uint16_t>(now.GetMonth() + 1);
  const auto day = static_cast<std::uint16_t>(now.GetDay());
  if (counters.LastChangeYear == year && counters.LastChangeMonth == month &&
      counters.LastChangeDay == day) {
    std::string text = counters.LastChangeNo != 0 ? std::to_string(counters.LastChangeNo) : "";
    ++counters.LastChangeNo;
    return text;
  }
  counters.LastChangeYear = year;
  counters.LastChangeMonth = month;
  counters.LastChangeDay = day;
  counters.LastChangeNo = 2;
  return "1";
}

// The two lists run in parallel: a user's index in anNextIssueUser is also the index of that
// user's next number. A user not yet listed gets 1 and is added with 2.
std::string NumberOfUser(TIssueTypeReposRecord& counters, std::uint32_t userId) {
  for (std::int32_t i = 0; i < counters.anNextIssueUser.GetCount(); ++i) {
    if (counters.anNextIssueUser[i] != userId) continue;
    // A number list shorter than the user list (damaged record) restarts the user's count.
    if (i >= counters.anNextIssueNo.GetCount()) counters.anNextIssueNo.SetAtGrow(i, 1);
    const std::uint32_t number = counters.anNextIssueNo[i];
    counters.anNextIssueNo[i] = number + 1;
    return std::to_string(number);
  }
  counters.anNextIssueUser.Add(userId);
  counters.anNextIssueNo.Add(2);
  return "1";
}

// The value of the type's field called `name` among the issue's values; empty when the field
// or its value is missing.
std::string FieldValue(std::uint32_t typeId, const std::string& name,
                       const VCM::CPropertyList& values, CIterator& fields) {
  TIssueFieldRecord field;
  field.Type = typeId;
  for (bool found = fields.GetEqual(field, false, true); found && field.Type == typeId;
       found = fields.GetNext(field)) {
    if (field.Name != name) continue;
    std::string text;
    // Item ids have 16 bits; a larger field ID gives empty text instead of being cut down to
    // another field's id.
    if (field.ID <= 0xFFFF) values.GetString(static_cast<std::uint16_t>(field.ID), text);
    return text;
  }
  return {};
}

}  // namespace

std::string FormatIssueReference(TIssueTypeReposRecord& counters, const TIssueTypeRecord& type,
                                 std::string_view userName, std::string_view hostName,
                                 std::uint32_t userId, std::uint32_t repositoryNextIssueNo,
                                 VCM::CPropertyList fieldValues, CIterator* fields,
                                 const wxDateTime& now) {
  const std::string& format = type.IssueRefFormat;
  std::string out;
  bool escape = false;
  int width = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // The last digit before the letter wins: "$12n" fills with width 2.
    if (escape && c >= '0' && c <= '9') {
      width = c - '0';
      continue;
    }
    if (IsEscape(c)) {
      if (i > 0 && format[i - 1] == c) {
        out += c;
      } else {
        escape = true;
        width = 0;
      }
      continue;
    }
    if (!escape) {
      out += c;
      continue;
    }
    escape = false;
    switch (c) {
      case 'n': out += ZeroFilled(counters.NextIssueNo++, width); break;
      case 'N': out += NumberOfDay(counters, now); break;
      case 'U': out += NumberOfUser(counters, userId); break;
      case 'G': out += ZeroFilled(type.GetNextIssueNo(), width); break;
      case 'g': out += ZeroFilled(repositoryNextIssueNo, width); break;
      case 'u': out += userName; break;
      case 'c': out += hostName; break;
      case 'd': out += TwoDigits(now.GetDay()); break;
      case 'm': out += TwoDigits(now.GetMonth() + 1); break;
      case 'y': out += std::to_string(now.GetYear()); break;
      case 'M': out += now.Format("%b").ToStdString().substr(0, 15); break;
      case 'f': {
        // f|Name|: the name runs to the next "|"; without both bars the directive is empty.
        if (i + 2 >= format.size() || format[i + 1] != '|') break;
        const std::size_t close = format.find('|', i + 2);
        if (close == std::string::npos) break;
        const std::string name = format.substr(i + 2, close - i - 2);
        // Continues the scan after the closing bar. In "$f|Name|" i is 1 and close is 7, so the
        // name has 7 - 1 - 2 = 4 characters.
        i = close;
        // Without an open iterator no field can be looked up, so a placeholder such as NameValue
        // is written.
        if (fields == nullptr || !fields->IsOpen())
          out += name + "Value";
        else
          out += FieldValue(type.ID, name, fieldValues, *fields);
        break;
      }
      default: out += c; break;
    }
    width = 0;
  }
  return out;
}

}  // namespace KORVAN::VDB
