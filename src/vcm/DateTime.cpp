// Date conversions; the PackedDateTime byte table is in DateTime.h.

#include "vcm/DateTime.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "vcm/CBuffer.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {

namespace {

constexpr std::int64_t kMillisecondsPerSecond = 1000;
constexpr std::int64_t kMillisecondsPerDay = 86400 * kMillisecondsPerSecond;
// Reads back through ParseISODateTime as a valid date in the year 70. Its millisecond count is
// negative, so IsNullDateTime still reports it as null.
constexpr const char kNoDateISOText[] = "0070-01-01T00:00:00";

// A date broken down into the fields of one zone.
struct Fields {
  // The defaults are midnight of 1970-01-01. ParseISODateTime relies on the zero time fields when
  // a text holds a date alone.
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1-12, because it indexes the table directly.
int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (valid month and day).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from 1 March, so a leap day is the last day of its year and shifts no later
  // month. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306: 4 * 146097 +
  // 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are lowered by 399 first to round down. Year
  // -1 falls in era -1 as year 399, which keeps yearOfEra within 0-399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // March is month 0 here. Each five months from March have 153 days, and the rounding spreads
  // them as 31, 30, 31, 30, 31: April gives (153 + 2) / 5 = 31 days before its first.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil.
void CivilFromDays(std::int64_t days, Fields& fields) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. Day 1460 is the leap day closing the fourth
  // year: (1460 - 1) / 365 = 3, where a plain division would already give year 4.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  fields.year = yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0);
}

// Breaks a millisecond count down as UTC.
Fields BreakDownUTC(std::int64_t value) {
  std::int64_t days = value / kMillisecondsPerDay;
  std::int64_t rest = value % kMillisecondsPerDay;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest and borrows a
  // day. The value -1 becomes day -1 with rest 86399999, which is 1969-12-31 23:59:59.999.
  if (rest < 0) {
    rest += kMillisecondsPerDay;
    --days;
  }
  Fields fields;
  CivilFromDays(days, fields);
  fields.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  fields.second = static_cast<int>(rest % 60);
  rest /= 60;
  fields.minute = static_cast<int>(rest % 60);
  fields.hour = static_cast<int>(rest / 60);
  return fields;
}

// Breaks a valid date down in a zone. The local zone goes through the base library, which
// knows its daylight-saving rules; a fixed zone is UTC shifted by its offset.
Fields BreakDown(const wxDateTime& date, const wxDateTime::TimeZone& zone) {
  // The caller must have tested IsValid, since asking an invalid date for its value asserts.
  const std::int64_t value = date.GetValue().GetValue();
  if (!zone.IsLocal()) {
    const std::int64_t shift = static_cast<std::int64_t>(zone.GetOffset()) * kMillisecondsPerSecond;
    std::int64_t shifted = 0;
    // A shift that would overflow 64 bits is dropped, and the date is then shown in UTC.
    return BreakDownUTC(__builtin_add_overflow(value, shift, &shifted) ? value : shifted);
  }
  const wxDateTime::Tm tm = date.GetTm(zone);
  Fields fields;
  fields.year = tm.year;
  // The library counts months from 0, Fields from 1.
  fields.month = static_cast<int>(tm.mon) + 1;
  fields.day = tm.mday;
  fields.hour = tm.hour;
  fields.minute = tm.min;
  fields.second = tm.sec;
  fields.millisecond = tm.msec;
  return fields;
}

bool FieldsInRange(const Fields& f) {
  // The month is tested ahead of the day, because DaysInMonth would index outside its table for a
  // month such as 13.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
         f.second <= 59 && f.millisecond >= 0 && f.millisecond <= 999;
}

// The fields taken as UTC; the invalid date when they are out of range or the count would
// not fit in 64 bits.
wxDateTime ComposeUTC(const Fields& f) {
  if (!FieldsInRange(f)) return wxDateTime();
  const std::int64_t timeOfDay =
      ((f.hour * 60 + f.minute) * 60 + f.second) * kMillisecondsPerSecond + f.millisecond;
  std::int64_t value = 0;
  // Years can be far beyond what the count holds (roughly 292 million years either side of 1970),
  // so both steps are checked and an overflow gives the invalid date.
  if (__builtin_mul_overflow(DaysFromCivil(f.year, f.month, f.day), kMillisecondsPerDay, &value) ||
      __builtin_add_overflow(value, timeOfDay, &value)) {
    return wxDateTime();
  }
  return wxDateTime(wxLongLong(value));
}

PackedDateTime Pack(const wxDateTime& date) {
  PackedDateTime packed;
  if (!date.IsValid()) return packed;
  const Fields f = BreakDownUTC(date.GetValue().GetValue());
  // Returning the untouched struct yields the seven zero words of no date. Past this test each
  // field fits its 16-bit word, so the narrowing below loses nothing.
  if (f.year < 0 || f.year > 0xFFFF) return packed;
  const int words[PackedDateTime::kWordCount] = {
      static_cast<int>(f.year), f.month, f.day, f.hour, f.minute, f.second, f.millisecond};
  for (std::uint32_t i = 0; i < PackedDateTime::kWordCount; ++i)
    packed.Words[i] = static_cast<std::uint16_t>(words[i]);
  return packed;
}

wxDateTime Unpack(const PackedDateTime& packed) {
  const std::uint16_t* w = packed.Words;
  // Seven zero words need no special case: month 0 is out of range, so ComposeUTC returns the
  // invalid date.
  return ComposeUTC(Fields{w[0], w[1], w[2], w[3], w[4], w[5], w[6]});
}

// "%Y-%m-%d" followed by the time after `separator`, or the date alone when separator is 0.
std::string FormatFields(const Fields& f, char separator) {
  char text[64];
  if (separator == 0) {
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(f.year), f.month,
                  f.day);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                  static_cast<long long>(f.year), f.month, f.day, separator, f.hour, f.minute,
                  f.second);
  }
  return text;
}

// Splits at each delimiter. Empty tokens between delimiters count; a delimiter at the end of
// the text adds no empty token.
std::vector<std::string_view> Tokenize(std::string_view text, std::string_view delimiters) {
  // The tokens are views into the text and must not outlive it. With "-" as delimiter, "a--b"
  // gives three tokens, "a-" one, and an empty text none.
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// Like atoi: leading blanks, an optional sign, then the leading digits; no digits give 0.
// Saturates at the limits of int.
int TokenNumber(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size() && (token[i] == ' ' || token[i] == '\t')) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  // One more than the largest int, so that a negative number can reach the smallest int. Clamping
  // after each digit keeps the next multiplication by 10 within 64 bits, however long the token
  // is. "99999999999" gives 2147483647.
  constexpr std::int64_t kLimit = 0x80000000LL;
  std::int64_t value = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
    value = std::min(value * 10 + (token[i] - '0'), kLimit);
  if (negative) return static_cast<int>(-value);
  return static_cast<int>(std::min(value, kLimit - 1));
}

}  // namespace

void WriteDateTimeToRecord(const wxDateTime& date, CRecordBuffer& record) {
  // The loop binds to a member of the temporary that Pack returns, which keeps it alive until the
  // loop ends. The 1900-2200 limit applies only on reading: a date in 2300 is stored with its year
  // but reads back as no date.
  for (const std::uint16_t word : Pack(date).Words) record.WriteUInt16(word);
}

void WriteDateTimeToBuffer(const wxDateTime& date, CBuffer& buffer) {
  for (const std::uint16_t word : Pack(date).Words) buffer.WriteUInt16(word);
}

wxDateTime ReadDateTimeFromRecord(CRecordBuffer& record) {
  PackedDateTime packed;
  for (std::uint16_t& word : packed.Words) {
    const std::uint32_t position = record.GetReadPosition();
    // The sum is made in 64 bits so that a position near the 32-bit limit cannot wrap and pass the
    // test. When a later word is missing, the read position stays behind the words already read.
    if (static_cast<std::uint64_t>(position) + 2 > record.GetLength()) throw EDataCorruption();
    word = Load16BE(record.GetData() + position);
    record.SetReadPosition(position + 2);
  }
  const int year = packed.Words[0];
  // Tested only after all 14 bytes are consumed, so the next field is read from the right place
  // even when this one is no date.
  if (year < PackedDateTime::kFirstRecordYear || year > PackedDateTime::kLastRecordYear)
    return wxDateTime();
  return Unpack(packed);
}

wxDateTime ReadDateTimeFromBuffer(CBuffer& buffer) {
  PackedDateTime packed;
  for (std::uint16_t& word : packed.Words) word = buffer.ReadUInt16();
  if (packed.Words[0] == 0) return wxDateTime();
  return Unpack(packed);
}

wxDateTime MakeDateTime(std::int64_t seconds) {
  std::int64_t value = 0;
  if (__builtin_mul_overflow(seconds, kMillisecondsPerSecond, &value)) return wxDateTime();
  return wxDateTime(wxLongLong(value));
}

wxDateTime MakeDateTimeUTC(int year, int month, int day, int hour, int minute, int second,
                           int millisecond) {
  return ComposeUTC(Fields{year, month, day, hour, minute, second, millisecond});
}

wxDateTime FileTimeToDateTime(const timespec& fileTime) {
  // Nanoseconds count forward from the second, also before 1970: -1 s with 500000000 ns is the
  // value -500.
  if (fileTime.tv_nsec < 0 || fileTime.tv_nsec >= 1000000000) return wxDateTime();
  std::int64_t value = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(fileTime.tv_sec), kMillisecondsPerSecond,
                             &value) ||
      __builtin_add_overflow(value, static_cast<std::int64_t>(fileTime.tv_nsec / 1000000),
                             &value)) {
    return wxDateTime();
  }
  return wxDateTime(wxLongLong(value));
}

std::optional<timespec> DateTimeToFileTime(const wxDateTime& date) {
  if (!date.IsValid()) return std::nullopt;
  const std::int64_t value = date.GetValue().GetValue();
  std::int64_t seconds = value / kMillisecondsPerSecond;
  std::int64_t milliseconds = value % kMillisecondsPerSecond;
  // A timespec needs nanoseconds of 0 to 999999999, so a negative remainder borrows a second: the
  // value -500 becomes -1 s and 500000000 ns.
  if (milliseconds < 0) {
    milliseconds += kMillisecondsPerSecond;
    --seconds;
  }
  timespec fileTime{};
  fileTime.tv_sec = static_cast<time_t>(seconds);
  fileTime.tv_nsec = static_cast<long>(milliseconds * 1000000);
  return fileTime;
}

// The order matters: the value may be asked for only once the date is known to be valid.
bool IsNullDateTime(const wxDateTime& date) { return !date.IsValid() || date.GetValue() <= 0; }

void SetInvalidDateTime(wxDateTime& date) { date = wxDateTime(); }

// UNow keeps the milliseconds, which Now would leave at zero.
wxDateTime DateTimeNow() { return wxDateTime::UNow(); }

void MakeUTC(wxDateTime& date, const wxDateTime::TimeZone& zone) {
  if (!date.IsValid()) return;
  // Reads the clock fields the zone shows and takes the same fields as UTC. In a zone two hours
  // ahead, a date showing 12:00 (10:00 UTC) becomes 12:00 UTC. If they cannot be composed, the
  // date stays as it was.
  const wxDateTime utc = ComposeUTC(BreakDown(date, zone));
  if (utc.IsValid()) date = utc;
}

std::string FormatDateTime(const wxDateTime& date, const wxDateTime::TimeZone& zone) {
  const wxDateTime shown = date.IsValid() ? date : wxDateTime(wxLongLong(0));
  return FormatFields(BreakDown(shown, zone), ' ');
}

std::string FormatISODateTimeUTC(const wxDateTime& date) {
  if (!date.IsValid()) return kNoDateISOText;
  return FormatFields(BreakDownUTC(date.GetValue().GetValue()), 'T');
}

std::string FormatISODateTime(const wxDateTime& date, bool dateOnly,
                              const wxDateTime::TimeZone& zone) {
  if (!date.IsValid()) return kNoDateISOText;
  // The separator 0 makes FormatFields leave out the time.
  return FormatFields(BreakDown(date, zone), dateOnly ? 0 : 'T');
}

bool ParseISODateTime(std::string_view text, bool allowDateOnly, wxDateTime& date) {
  // Done ahead of every check, so a failed parse also leaves a formerly invalid date at the value
  // 0.
  if (!date.IsValid()) date = wxDateTime(wxLongLong(0));
  const std::vector<std::string_view> tokens = Tokenize(text, "-T:");
  if (tokens.size() < 3) return false;
  Fields f;
  f.year = TokenNumber(tokens[0]);
  f.month = TokenNumber(tokens[1]);
  if (f.month < 1 || f.month > 12) return false;
  f.day = TokenNumber(tokens[2]);
  // A coarse bound only; the month's real length is checked by ComposeUTC below.
  if (f.day < 1 || f.day > 31) return false;
  if (tokens.size() == 3) {
    if (!allowDateOnly) return false;
  } else {
    // A time needs all three parts: "2024-05-06T07:08" has five tokens and is refused.
    if (tokens.size() < 6) return false;
    f.hour = TokenNumber(tokens[3]);
    f.minute = TokenNumber(tokens[4]);
    // Only the leading digits count, so "09.5Z" gives 9 seconds.
    f.second = TokenNumber(tokens[5]);
  }
  // ComposeUTC also refuses hours, minutes and seconds out of range and a day beyond the
  // month's length (30 February), which cannot be set as a date.
  const wxDateTime parsed = ComposeUTC(f);
  if (!parsed.IsValid()) return false;
  date = parsed;
  return true;
}

}  // namespace KORVAN::VCM
