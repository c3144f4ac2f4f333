/*
 * Describes the "config" table to the table layer and turns change-reference formats into text.
 * The two Format methods choose a format, and ExpandChangeRefFormat runs it through a short-lived
 * expander that works directly on the record. The numbers come from counters inside that record
 * and are moved on in place, so two calls with the same arguments can give different text. Nothing
 * here stores the record.
 */
#include "vdb/tables/ReposConfigTables.h"

#include <optional>

#include "vcm/Assert.h"
#include "vcm/DateTime.h"
#include "vcm/Utf8.h"
#include "vdb/Messages.h"
#include "vdb/SchemaEntries.h"

namespace KORVAN::VDB {

namespace {

constexpr TTableDescriptor kReposConfigDescriptor{CReposConfigTable::kName, true, false};

// Each entry ties a member to its field number, stored name and stored type. A new field needs an
// enum value before kFieldCount, a member in the record and an entry here.
constexpr auto kReposConfigFields = MakeFieldList<TReposConfigRecord>(
    Field<&TReposConfigRecord::ID>(CReposConfigTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TReposConfigRecord::ChangeRefFormat>(CReposConfigTable::kFieldChangeRefFormat,
                                                "ChangeRefFormat", FieldType::String1),
    Field<&TReposConfigRecord::NextChangeNo>(CReposConfigTable::kFieldNextChangeNo, "NextChangeNo",
                                             FieldType::UInt32),
    Field<&TReposConfigRecord::NextChangeRef>(CReposConfigTable::kFieldNextChangeRef,
                                              "NextChangeRef", FieldType::UInt32),
    Field<&TReposConfigRecord::LastIntegChangeRef>(CReposConfigTable::kFieldLastIntegChangeRef,
                                                   "LastIntegChangeRef", FieldType::UInt32),
    Field<&TReposConfigRecord::NextChangeUser>(CReposConfigTable::kFieldNextChangeUser,
                                               "NextChangeUser", FieldType::UInt32Array),
    Field<&TReposConfigRecord::anNextChangeNo>(CReposConfigTable::kFieldanNextChangeNo,
                                               "anNextChangeNo", FieldType::UInt32Array),
    Field<&TReposConfigRecord::RequiredIssueTypes>(CReposConfigTable::kFieldRequiredIssueTypes,
                                                   "RequiredIssueTypes", FieldType::UInt32Array),
    Field<&TReposConfigRecord::Identity>(CReposConfigTable::kFieldIdentity, "Identity",
                                         FieldType::Identity),
    Field<&TReposConfigRecord::Props>(CReposConfigTable::kFieldProps, "Props",
                                      FieldType::Properties));
// Stops the build when the enum and the list differ in length; it does not notice two entries with
// swapped names.
static_assert(kReposConfigFields.kCount == CReposConfigTable::kFieldCount);

constexpr TIndexEntry kReposConfigIndexes[] = {
    {0, 1, {CReposConfigTable::kFieldID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
// The ordinary indexes and the entries as a whole must both come to kIndexCount, so this list has
// no room for an entry of another kind, such as a stored procedure.
static_assert(CountOrdinaryIndexes(kReposConfigIndexes) == CReposConfigTable::kIndexCount);
static_assert(CountIndexEntries(kReposConfigIndexes) == CReposConfigTable::kIndexCount);

// GetReposConfigTableCatalogue hands out a span over this array, which stays valid because the
// array has static storage.
const TCatalogueEntry kReposConfigCatalogue[] = {
    {CReposConfigTable::kName, "CReposConfigTable", "TReposConfigRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CReposConfigTable>,
     &MakeCatalogueRecord<TReposConfigRecord>},
};

// The month name directive gives at most this many UTF-16 units.
constexpr std::size_t kMaxMonthNameUnits = 15;

// The number in decimal after the width rule: w - L + 1 zeros when the L digits fit the width
// w (w not 0), none otherwise.
void AppendPadded(std::string& out, std::uint32_t number, std::uint32_t width) {
  const std::string digits = std::to_string(number);
  // The size test has to come before the subtraction, which is unsigned and would wrap to a huge
  // count for a number longer than the width. Number 7 with width 3 gets 3 - 1 + 1 = 3 zeros,
  // "0007"; number 345 with width 2 stays "345".
  if (width != 0 && digits.size() <= width) out.append(width - digits.size() + 1, '0');
  out += digits;
}

// The text cut to at most `units` UTF-16 units, at a character boundary; an invalid byte ends it.
std::string_view CutToUtf16Units(std::string_view text, std::size_t units) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::size_t used = 0;
  while (p < end) {
    // Decoding moves a copy of the pointer, so p stays at the start of a character that is invalid
    // or does not fit, and the cut falls before it.
    const char* next = p;
    const std::optional<char32_t> codePoint = VCM::DecodeUtf8(next, end);
    if (!codePoint) break;
    // Code points from 0x10000 up take two units in UTF-16. With 14 units used and a limit of 15,
    // such a character would make 16 and is dropped whole.
    const std::size_t width = *codePoint >= 0x10000 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    p = next;
  }
  // The result is a view into the caller's text and is valid only as long as that text is.
  return text.substr(0, static_cast<std::size_t>(p - text.data()));
}

// The three openers are equal for opening a directive, but Expand compares the exact byte for
// doubling: "$$" gives "$", while "$@" merely opens again.
bool IsDirectiveOpener(char ch) { return ch == '$' || ch == '@' || ch == '^'; }

// This list must match the cases of AppendExpansion. A letter accepted here without a case there
// ends in VCM_BUG, and a case there without its letter here is never reached. Upper and lower case
// are different directives.
bool IsDirectiveLetter(char ch) {
  switch (ch) {
    case 'n':
    case 't':
    case 'U':
    case 'N':
    case 'd':
    case 'm':
    case 'y':
    case 'M':
    case 'u':
    case 'c':
    case 's':
    case 'S':
    case 'p':
    case 'v': return true;
    default: return false;
  }
}

// One expansion of a format: the arguments, the record whose counters it draws from, and the
// clock the date directives read each time they expand.
class CChangeRefExpander {
 public:
  // Keeps views and references and copies no text, so the arguments must outlive the expander.
  CChangeRefExpander(TReposConfigRecord& record, std::string_view userName,
                     std::string_view hostName, std::uint32_t userId, std::string_view streamName,
                     std::string_view streamPath, std::uint32_t number,
                     std::string_view projectName, std::string_view versionName,
                     const ChangeRefClock& clock)
      : m_record(record),
        m_userName(userName),
        m_hostName(hostName),
        m_userId(userId),
        m_streamName(streamName),
        m_streamPath(streamPath),
        m_number(number),
        m_projectName(projectName),
        m_versionName(versionName),
        m_clock(clock) {}

  // Walks the format byte by byte. The format is UTF-8: the bytes of a multi-byte character
  // are never openers, digits or directive letters, so each is copied and closes a directive,
  // as the whole character would.
  std::string Expand(std::string_view format) {
    std::string out;
    bool directive = false;
    std::uint32_t width = 0;
    int previous = -1;  // none yet
    for (const char ch : format) {
      // A second digit replaces the first instead of extending it, so "$12n" has width 2. A digit
      // outside a directive falls through to the last branch and is copied.
      if (directive && ch >= '0' && ch <= '9') {
        width = static_cast<std::uint32_t>(ch - '0');
      } else if (IsDirectiveOpener(ch)) {
        // Bytes are compared as unsigned values, so the starting -1 equals none of them. The
        // previous byte counts even if it was itself a doubled opener: "$$$" gives "$$".
        if (static_cast<unsigned char>(ch) == previous) {
          out += ch;
        } else {
          directive = true;
          width = 0;
        }
      } else if (IsDirectiveLetter(ch)) {
        // Neither the directive nor the width is reset after a letter. "$3nt" with NextChangeNo 12
        // and number 7 therefore pads both and gives "0012" followed by "0007".
        if (directive)
          AppendExpansion(out, ch, width);
        else
          out += ch;
      } else {
        // Once closed, letters are plain text again: "$n-t" gives the number and then "-t".
        out += ch;
        width = 0;
        directive = false;
      }
      previous = static_cast<unsigned char>(ch);
    }
    return out;
  }

 private:
  // The letters n, U and N also change the record, so repeating one within a format gives
  // successive numbers.
  void AppendExpansion(std::string& out, char letter, std::uint32_t width) {
    switch (letter) {
      case 'n':
        // The number is written before the counter moves, so the field holds the next number to
        // give out: 12 is used and 13 remains.
        AppendPadded(out, m_record.NextChangeNo, width);
        ++m_record.NextChangeNo;
        return;
      case 't': AppendPadded(out, m_number, width); return;
      case 'U': AppendUserNumber(out); return;
      case 'N': AppendDayNumber(out); return;
      case 'd': out += std::to_string(LocalNow().mday); return;
      // wxDateTime counts months from 0 for January, hence the 1 added here.
      case 'm': out += std::to_string(static_cast<int>(LocalNow().mon) + 1); return;
      case 'y': out += std::to_string(LocalNow().year); return;
      case 'M': AppendMonthName(out); return;
      case 'u': AppendNameOrAutoMerge(out, m_userName); return;
      case 'c': AppendNameOrAutoMerge(out, m_hostName); return;
      case 's': out += m_streamName; return;
      case 'S': out += m_streamPath; return;
      case 'p': out += m_projectName; return;
      case 'v': out += m_versionName; return;
      default: VCM_BUG("not a directive letter");
    }
  }

  // The user's position in NextChangeUser gives the counter at the same position of
  // anNextChangeNo; a new user is added with 2 as the next number.
  void AppendUserNumber(std::string& out) {
    CArray<std::uint32_t>& users = m_record.NextChangeUser;
    CArray<std::uint32_t>& counters = m_record.anNextChangeNo;
    // The arrays are matched by position alone, so entries must be added in pairs and never
    // reordered separately. If a user id occurs twice, the first position counts.
    for (std::int32_t i = 0; i < users.GetCount(); ++i) {
      if (users[i] != m_userId) continue;
      std::uint32_t& counter = counters.GetAt(i);  // EArrayIndexOutOfRange when missing
      out += std::to_string(counter);
      // The reference points into the array, so this advances the counter in the record itself.
      ++counter;
      return;
    }
    // Number 1 is used up at once, which is why 2 is stored. The same user's next call finds the
    // entry, gives "2" and leaves 3.
    users.Add(m_userId);
    counters.Add(2);
    out += '1';
  }

  // Properties 2, 3 and 4 hold the day the counter (property 5) belongs to. A day that holds
  // the date but no counter (never written so by this code) appends nothing.
  void AppendDayNumber(std::string& out) {
    namespace P = ReposConfigProperty;
    // Read once, so that year, month and day belong to the same moment.
    const wxDateTime::Tm today = LocalNow();
    const auto year = static_cast<std::uint16_t>(today.year);
    const auto month = static_cast<std::uint16_t>(static_cast<int>(today.mon) + 1);
    const auto day = static_cast<std::uint16_t>(today.mday);
    VCM::CPropertyList& props = m_record.Props;
    std::uint16_t storedYear = 0;
    std::uint16_t storedMonth = 0;
    std::uint16_t storedDay = 0;
    // A missing part or any difference, even an earlier date, starts the count again at 1.
    if (props.GetUInt16(P::kDayCounterYear, storedYear) &&
        props.GetUInt16(P::kDayCounterMonth, storedMonth) &&
        props.GetUInt16(P::kDayCounterDay, storedDay) && storedYear == year &&
        storedMonth == month && storedDay == day) {
      std::uint32_t next = 0;
      if (!props.GetUInt32(P::kNextDayNumber, next)) return;
      out += std::to_string(next);
      // The stored value is the one to give out next: the day's third use reads 3, appends it and
      // stores 4.
      props.SetUInt32(P::kNextDayNumber, next + 1);
      return;
    }
    // The whole date is stored with the counter; without it the next call on the same day would
    // start at 1 again.
    out += '1';
    props.SetUInt16(P::kDayCounterYear, year);
    props.SetUInt16(P::kDayCounterMonth, month);
    props.SetUInt16(P::kDayCounterDay, day);
    props.SetUInt32(P::kNextDayNumber, 2);
  }

  void AppendMonthName(std::string& out) {
    const wxDateTime now = Now();
    const wxString name = now.Format(wxS("%b"), wxDateTime::Local);
    const std::string text(name.utf8_str());
    // The limit counts UTF-16 units and not bytes, so a name of three two-byte letters uses 3 of
    // the 15.
    out += CutToUtf16Units(text, kMaxMonthNameUnits);
  }

  static void AppendNameOrAutoMerge(std::string& out, std::string_view name) {
    if (name.empty())
      out += Messages::kAutoMergeName;
    else
      out += name;
  }

  // The time must be valid before it is formatted or broken down, whichever clock supplied it.
  wxDateTime Now() const {
    const wxDateTime now = m_clock ? m_clock() : VCM::DateTimeNow();
    VCM_ASSERT(now.IsValid());
    return now;
  }
  // The local zone makes the per-day counter change over at local midnight, not at midnight UTC.
  wxDateTime::Tm LocalNow() const { return Now().GetTm(wxDateTime::Local); }

  // Not owned, and changed in place while the format is expanded.
  TReposConfigRecord& m_record;
  const std::string_view m_userName;
  const std::string_view m_hostName;
  const std::uint32_t m_userId;
  const std::string_view m_streamName;
  const std::string_view m_streamPath;
  const std::uint32_t m_number;
  const std::string_view m_projectName;
  const std::string_view m_versionName;
  // Held by reference. A default argument is long-lived enough, since the temporary lasts until
  // the end of the caller's full expression.
  const ChangeRefClock& m_clock;
};

}  // namespace

std::span<const TCatalogueEntry> GetReposConfigTableCatalogue() { return kReposConfigCatalogue; }

const TTableDescriptor& CReposConfigTable::GetDescriptor() const { return kReposConfigDescriptor; }
const TFieldEntry* CReposConfigTable::GetFields() const { return kReposConfigFields.GetEntries(); }
const TIndexEntry* CReposConfigTable::GetIndexes() const { return kReposConfigIndexes; }

// The address points into this record, so it must not be used after the record is gone.
void* TReposConfigRecord::GetFieldAddress(std::int32_t field) {
  return kReposConfigFields.GetAddress(*this, field);
}

// Reading neither advances the counter nor creates the property. A caller that uses number 5 has
// to store 6 itself.
std::uint32_t TReposConfigRecord::GetNextIssueNo() const {
  std::uint32_t number = 0;
  return Props.GetUInt32(ReposConfigProperty::kNextIssueNo, number) ? number : 1;
}
void TReposConfigRecord::SetNextIssueNo(std::uint32_t number) {
  Props.SetUInt32(ReposConfigProperty::kNextIssueNo, number);
}

std::string TReposConfigRecord::FormatChangeRef(std::string_view userName,
                                                std::string_view hostName, std::uint32_t userId,
                                                std::string_view streamName,
                                                std::string_view streamPath, std::uint32_t number,
                                                const ChangeRefClock& clock) {
  // ChangeRefFormat can be passed without a copy because expansion changes NextChangeNo, the two
  // user arrays and Props, but not this member. With the last two names empty, p and v expand to
  // nothing.
  return ExpandChangeRefFormat(ChangeRefFormat, userName, hostName, userId, streamName, streamPath,
                               number, {}, {}, clock);
}

std::string TReposConfigRecord::FormatItemChangeRef(
    std::string_view userName, std::string_view hostName, std::uint32_t userId,
    std::string_view streamName, std::string_view streamPath, std::uint32_t number,
    std::string_view projectName, std::string_view versionName, const ChangeRefClock& clock) {
  // A copy: the expansion may rewrite the property list the format is kept in.
  const std::string format = GetItemChangeRefFormat();
  // Without an item format the format is empty, so the result is empty too and no counter moves.
  return ExpandChangeRefFormat(format, userName, hostName, userId, streamName, streamPath, number,
                               projectName, versionName, clock);
}

std::string TReposConfigRecord::ExpandChangeRefFormat(
    std::string_view format, std::string_view userName, std::string_view hostName,
    std::uint32_t userId, std::string_view streamName, std::string_view streamPath,
    std::uint32_t number, std::string_view projectName, std::string_view versionName,
    const ChangeRefClock& clock) {
  // The format must not be a view into Props, because directive N writes properties while the
  // format is still being read.
  CChangeRefExpander expander(*this, userName, hostName, userId, streamName, streamPath, number,
                              projectName, versionName, clock);
  return expander.Expand(format);
}

std::string TReposConfigRecord::GetItemChangeRefFormat() const {
  std::string format;
  Props.GetString(ReposConfigProperty::kItemChangeRefFormat, format);
  return format;
}

void TReposConfigRecord::ClearFileTypeRevision() {
  Props.SetUInt16(ReposConfigProperty::kFileTypeRevision, 0);
}

void TReposConfigRecord::SetCurrentUpgradeLevel() {
  Props.SetUInt32(ReposConfigProperty::kUpgradeLevel, kCurrentUpgradeLevel);
}

}  // namespace KORVAN::VDB
