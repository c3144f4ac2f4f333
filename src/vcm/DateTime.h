#pragma once
// Dates and times. In memory a date is a wxDateTime: a signed 64-bit count of milliseconds
// since 1970-01-01 00:00:00 UTC. Its smallest value (high word 0x80000000, low word 0) is the
// invalid date, which stands for "no date"; a default-constructed wxDateTime is invalid.
// (wxDateTime asserts when asked for the value of an invalid date, so every function here
// tests IsValid first.)
//
// Outer forms and their no-date conventions:
// - PackedDateTime in record and message buffers: seven zero words.
// - Texts: FormatISODateTimeUTC and FormatISODateTime give "0070-01-01T00:00:00";
//   FormatDateTime formats the value 0 instead. ParseISODateTime reads the ISO form back.
// - File times (timespec, seconds and nanoseconds since 1970 UTC): none (nullopt).
//
// Local time: the functions that break a date down in local time take the zone as a last
// argument, the process's local zone by default, so that they can be checked in a fixed zone.

#include <wx/datetime.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

class CBuffer;
class CRecordBuffer;

// The record and message form of a date, all fields the UTC clock, each a big-endian 16-bit
// word:
//
//   OFFSET SIZE DESCRIPTION
//      0     2  year
//      2     2  month 1-12
//      4     2  day of month 1-31
//      6     2  hour 0-23
//      8     2  minute 0-59
//     10     2  second 0-59
//     12     2  millisecond 0-999
//
// The invalid date is seven zero words. From a record a year outside 1900-2200 reads as the
// invalid date; from a message only year 0 does.
struct PackedDateTime {
  static constexpr std::uint32_t kYearOffset = 0;
  static constexpr std::uint32_t kMonthOffset = 2;
  static constexpr std::uint32_t kDayOffset = 4;
  static constexpr std::uint32_t kHourOffset = 6;
  static constexpr std::uint32_t kMinuteOffset = 8;
  static constexpr std::uint32_t kSecondOffset = 10;
  static constexpr std::uint32_t kMillisecondOffset = 12;
  static constexpr std::uint32_t kWordCount = 7;
  static constexpr std::uint32_t kSize = 14;
  static_assert(kMillisecondOffset + 2 == kSize && kWordCount * 2 == kSize);

  // Record dates outside these years are no date.
  static constexpr int kFirstRecordYear = 1900;
  static constexpr int kLastRecordYear = 2200;

  // In the order of the byte table.
  std::uint16_t Words[kWordCount] = {};
};

// Append a PackedDateTime. A date whose UTC year does not fit the 16-bit word (before year 0
// or after 65535) is written as no date.
void WriteDateTimeToRecord(const wxDateTime& date, CRecordBuffer& record);
void WriteDateTimeToBuffer(const wxDateTime& date, CBuffer& buffer);
// Read a PackedDateTime (EDataCorruption / EBufferCorruption when the words are missing).
// Fields that do not form a date (month 13, 30 February, ...) read as the invalid date.
wxDateTime ReadDateTimeFromRecord(CRecordBuffer& record);
wxDateTime ReadDateTimeFromBuffer(CBuffer& buffer);

// Seconds since 1970 UTC, milliseconds 0. Seconds beyond the millisecond range give the
// invalid date.
wxDateTime MakeDateTime(std::int64_t seconds);
// The fields taken as UTC; any field out of range (month 1-12, day of that month, hour 0-23,
// minute 0-59, second 0-59, millisecond 0-999), or a year too far out for the millisecond
// count, gives the invalid date.
wxDateTime MakeDateTimeUTC(int year, int month, int day, int hour, int minute, int second,
                           int millisecond);

// A file time to a date, milliseconds truncated; a timespec out of range gives the invalid
// date.
wxDateTime FileTimeToDateTime(const timespec& fileTime);
// The file time of a date (UTC, as the file system keeps it); none for the invalid date.
std::optional<timespec> DateTimeToFileTime(const wxDateTime& date);

// True for the invalid date and for any value not after the 1970 epoch (value <= 0).
bool IsNullDateTime(const wxDateTime& date);
void SetInvalidDateTime(wxDateTime& date);
wxDateTime DateTimeNow();

// Takes a date whose broken-down fields in the zone were set from UTC values and makes it
// denote that UTC time. The invalid date stays invalid.
void MakeUTC(wxDateTime& date,
             const wxDateTime::TimeZone& zone = wxDateTime::TimeZone(wxDateTime::Local));

// "%Y-%m-%d %H:%M:%S" in the zone; the invalid date is formatted as the value 0.
std::string FormatDateTime(const wxDateTime& date, const wxDateTime::TimeZone& zone =
                                                       wxDateTime::TimeZone(wxDateTime::Local));
// "%Y-%m-%dT%H:%M:%S" in UTC; "0070-01-01T00:00:00" for the invalid date.
std::string FormatISODateTimeUTC(const wxDateTime& date);
// "%Y-%m-%dT%H:%M:%S", or "%Y-%m-%d" with dateOnly, in the zone; "0070-01-01T00:00:00" for the
// invalid date in both forms.
std::string FormatISODateTime(
    const wxDateTime& date, bool dateOnly = false,
    const wxDateTime::TimeZone& zone = wxDateTime::TimeZone(wxDateTime::Local));

// Reads year-month-dayThour:minute:second as UTC (milliseconds 0). The text is split at each
// '-', 'T' and ':' (empty tokens between two delimiters count; a delimiter at the end adds
// none); each token is read like atoi (no leading digits: 0). Month 1-12, day 1 to the
// month's length, hour 0-23, minute 0-59, second 0-59; tokens after the seconds are ignored.
// A date alone is midnight, and accepted only with allowDateOnly. On failure the result is
// false and the date unchanged, except that an invalid date becomes the value 0 first.
bool ParseISODateTime(std::string_view text, bool allowDateOnly, wxDateTime& date);

}  // namespace KORVAN::VCM
