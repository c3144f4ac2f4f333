/*
 * Pins down how dates convert between wxDateTime and packed bytes, text, seconds and file times,
 * and what comes out when there is no valid date. ValueOf turns results into an optional
 * millisecond count, so valid and invalid dates can be compared with the same EXPECT_EQ.
 * MessageWith, RecordWith and Packed lay out bytes by hand, which tests reading apart from
 * writing. Zones are passed as fixed offsets, except where a call without a zone uses the local
 * one.
 */
#include "vcm/DateTime.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vcm/CBuffer.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The millisecond count, or nullopt for the invalid date (wxDateTime asserts on its value).
std::optional<std::int64_t> ValueOf(const wxDateTime& date) {
  if (!date.IsValid()) return std::nullopt;
  return date.GetValue().GetValue();
}

wxDateTime At(std::int64_t milliseconds) { return wxDateTime(wxLongLong(milliseconds)); }

// 2018-03-05 07:08:09.123 UTC.
constexpr std::int64_t kSample = 1520233689123;
const wxDateTime::TimeZone kPlusTwoHours(2 * 3600);
const wxDateTime::TimeZone kMinusFiveHours(-5 * 3600);
const wxDateTime::TimeZone kUTC(wxDateTime::UTC);

// Builds a message with eight zero bytes ahead of the body. Reading starts behind them, so a body
// offset of 12 appears as read position 20.
CBuffer MessageWith(const Bytes& body) {
  CBuffer buffer;
  std::uint8_t* p = buffer.Allocate(8 + static_cast<std::int32_t>(body.size()));
  std::fill(p, p + 8, std::uint8_t{0});
  std::copy(body.begin(), body.end(), p + 8);
  return buffer;
}

CRecordBuffer RecordWith(const Bytes& bytes) {
  CRecordBuffer record;
  record.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return record;
}

// Writes each field as two bytes, high byte first: 2018 becomes 07 E2. No field is checked, so
// impossible dates such as month 13 can be built.
Bytes Packed(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  Bytes out;
  for (const int word : {year, month, day, hour, minute, second, millisecond}) {
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word));
  }
  return out;
}

TEST(DateTimeTest, TheInvalidDateIsTheSmallestValueAndTheDefault) {
  // The high half 0x80000000 and the low half 0 make the smallest signed 64-bit number, which
  // wxDateTime uses as its invalid marker.
  const wxDateTime smallest(wxLongLong(static_cast<wxInt32>(0x80000000u), 0u));
  EXPECT_FALSE(smallest.IsValid());
  EXPECT_FALSE(wxDateTime().IsValid());
  wxDateTime date = At(kSample);
  SetInvalidDateTime(date);
  EXPECT_FALSE(date.IsValid());
}

TEST(DateTimeTest, PackedFormHasItsGoldenBytesInBothBuffers) {
  // Seven big-endian words: year, month, day, hour, minute, second and millisecond. 0x07E2 is 2018
  // and 0x007B is 123.
  const Bytes golden = {0x07, 0xE2, 0x00, 0x03, 0x00, 0x05, 0x00,
                        0x07, 0x00, 0x08, 0x00, 0x09, 0x00, 0x7B};
  const wxDateTime date = MakeDateTimeUTC(2018, 3, 5, 7, 8, 9, 123);
  ASSERT_EQ(ValueOf(date), kSample);

  CBuffer message;
  WriteDateTimeToBuffer(date, message);
  EXPECT_EQ(Bytes(message.GetData() + 8, message.GetData() + message.GetLength()), golden);
  EXPECT_EQ(ValueOf(ReadDateTimeFromBuffer(message)), kSample);
  EXPECT_EQ(message.GetReadPosition(), message.GetLength());

  CRecordBuffer record;
  // One byte in front moves the date to offset 1. That shows the functions work at the current
  // position, and 1 + 14 gives the final read position 15.
  record.WriteUInt8(0xEE);
  WriteDateTimeToRecord(date, record);
  EXPECT_EQ(Bytes(record.GetData() + 1, record.GetData() + record.GetLength()), golden);
  record.SetReadPosition(1);
  EXPECT_EQ(ValueOf(ReadDateTimeFromRecord(record)), kSample);
  EXPECT_EQ(record.GetReadPosition(), 15u);
}

// A year is stored in sixteen bits, so -1 and 65536 do not fit. Zeros are written instead,
// fourteen bytes as for a real date, and they read back as the invalid date.
TEST(DateTimeTest, DatesWithoutAPackedFormAreWrittenAsSevenZeroWords) {
  const std::vector<std::pair<const char*, wxDateTime>> cases = {
      {"invalid", wxDateTime()},
      {"year -1", MakeDateTimeUTC(-1, 6, 1, 0, 0, 0, 0)},
      {"year 65536", MakeDateTimeUTC(65536, 6, 1, 0, 0, 0, 0)},
  };
  for (const auto& [name, date] : cases) {
    CBuffer message;
    WriteDateTimeToBuffer(date, message);
    EXPECT_EQ(Bytes(message.GetData() + 8, message.GetData() + message.GetLength()), Bytes(14, 0))
        << name;
    EXPECT_FALSE(ReadDateTimeFromBuffer(message).IsValid()) << name;
    CRecordBuffer record;
    WriteDateTimeToRecord(date, record);
    EXPECT_EQ(Bytes(record.GetData(), record.GetData() + record.GetLength()), Bytes(14, 0)) << name;
    EXPECT_FALSE(ReadDateTimeFromRecord(record).IsValid()) << name;
  }
}

TEST(DateTimeTest, RecordsKeepYears1900To2200WhileMessagesRefuseOnlyYearZero) {
  struct Case {
    int year;
    bool validFromRecord;
    bool validFromMessage;
  };
  const Case cases[] = {
      {0, false, false},  {1, false, true},    {1899, false, true},  {1900, true, true},
      {2200, true, true}, {2201, false, true}, {65535, false, true},
  };
  for (const auto& c : cases) {
    const Bytes bytes = Packed(c.year, 6, 15, 12, 30, 45, 500);
    // The expected value comes from the same fields without any buffer. For 1899 the message
    // reader returns this value and the record reader the invalid date.
    const std::optional<std::int64_t> expected =
        ValueOf(MakeDateTimeUTC(c.year, 6, 15, 12, 30, 45, 500));
    CRecordBuffer record = RecordWith(bytes);
    const wxDateTime fromRecord = ReadDateTimeFromRecord(record);
    EXPECT_EQ(ValueOf(fromRecord), c.validFromRecord ? expected : std::nullopt) << c.year;
    CBuffer message = MessageWith(bytes);
    const wxDateTime fromMessage = ReadDateTimeFromBuffer(message);
    EXPECT_EQ(ValueOf(fromMessage), c.validFromMessage ? expected : std::nullopt) << c.year;
  }
}

// Both readers accept the year 2018, so each refusal comes from the field named in the case. A bad
// field gives the invalid date, not an exception.
TEST(DateTimeTest, PackedFieldsThatAreNoDateReadAsTheInvalidDate) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"month 13", Packed(2018, 13, 5, 7, 8, 9, 0)},
      {"30 February", Packed(2018, 2, 30, 7, 8, 9, 0)},
      {"hour 24", Packed(2018, 3, 5, 24, 0, 0, 0)},
      {"millisecond 1000", Packed(2018, 3, 5, 7, 8, 9, 1000)},
  };
  for (const auto& [name, bytes] : cases) {
    CRecordBuffer record = RecordWith(bytes);
    EXPECT_FALSE(ReadDateTimeFromRecord(record).IsValid()) << name;
    CBuffer message = MessageWith(bytes);
    EXPECT_FALSE(ReadDateTimeFromBuffer(message).IsValid()) << name;
  }
}

TEST(DateTimeTest, TruncatedPackedDatesThrowTheBuffersOverrunException) {
  // One byte short of the fourteen: six words are read and the seventh finds a single byte left.
  const Bytes bytes = Bytes(13, 1);
  CRecordBuffer record = RecordWith(bytes);
  try {
    ReadDateTimeFromRecord(record);
    ADD_FAILURE() << "record: nothing thrown";
  } catch (const EDataCorruption& e) {
    EXPECT_EQ(e.GetMessageText(), "Database record corruption detected");
  }
  // The failed read consumes nothing, so the position stays after six words, at 12. In the message
  // the same point is 8 + 12 = 20.
  EXPECT_EQ(record.GetReadPosition(), 12u);
  CBuffer message = MessageWith(bytes);
  try {
    ReadDateTimeFromBuffer(message);
    ADD_FAILURE() << "message: nothing thrown";
  } catch (const EBufferCorruption& e) {
    EXPECT_EQ(e.GetMessageText(), "Message buffer corruption detected");
  }
  EXPECT_EQ(message.GetReadPosition(), 20);
}

TEST(DateTimeTest, MakeDateTimeUTCRefusesFieldsOutOfRange) {
  struct Case {
    const char* name;
    int fields[7];
    bool valid;
  };
  // 1900 and 2000 test both sides of the Gregorian century rule: a century year is a leap year
  // only when 400 divides it. Fields out of range are refused, not carried over into the next
  // unit.
  const Case cases[] = {
      {"sample", {2018, 3, 5, 7, 8, 9, 123}, true},
      {"month 0", {2018, 0, 5, 7, 8, 9, 0}, false},
      {"month 13", {2018, 13, 5, 7, 8, 9, 0}, false},
      {"day 0", {2018, 3, 0, 7, 8, 9, 0}, false},
      {"day 32", {2018, 3, 32, 7, 8, 9, 0}, false},
      {"29 February 2019", {2019, 2, 29, 0, 0, 0, 0}, false},
      {"29 February 2020", {2020, 2, 29, 0, 0, 0, 0}, true},
      {"29 February 1900", {1900, 2, 29, 0, 0, 0, 0}, false},
      {"29 February 2000", {2000, 2, 29, 0, 0, 0, 0}, true},
      {"hour 24", {2018, 3, 5, 24, 0, 0, 0}, false},
      {"minute 60", {2018, 3, 5, 7, 60, 0, 0}, false},
      {"second 60", {2018, 3, 5, 7, 8, 60, 0}, false},
      {"millisecond 1000", {2018, 3, 5, 7, 8, 9, 1000}, false},
      {"negative millisecond", {2018, 3, 5, 7, 8, 9, -1}, false},
      {"year beyond the millisecond range", {2000000000, 1, 1, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    const int* f = c.fields;
    EXPECT_EQ(MakeDateTimeUTC(f[0], f[1], f[2], f[3], f[4], f[5], f[6]).IsValid(), c.valid)
        << c.name;
  }
  EXPECT_EQ(ValueOf(MakeDateTimeUTC(1970, 1, 1, 0, 0, 0, 0)), 0);
  // One millisecond before 1970 is -1, an ordinary valid value, so a negative count must not be
  // taken as a failure.
  EXPECT_EQ(ValueOf(MakeDateTimeUTC(1969, 12, 31, 23, 59, 59, 999)), -1);
  EXPECT_EQ(ValueOf(MakeDateTimeUTC(1600, 3, 1, 0, 0, 0, 0)), -11670912000000);
}

TEST(DateTimeTest, MakeDateTimeCountsSecondsSince1970) {
  EXPECT_EQ(ValueOf(MakeDateTime(1520233689)), 1520233689000);
  EXPECT_EQ(ValueOf(MakeDateTime(-1)), -1000);
  // Multiplying this many seconds by 1000 would overflow 64 bits, and the result is the invalid
  // date instead of a wrapped value.
  EXPECT_FALSE(MakeDateTime(INT64_MAX / 10).IsValid());
}

// The epoch itself counts as null, so the first value that is not null is one millisecond later.
TEST(DateTimeTest, NullDatesAreTheInvalidDateAndValuesNotAfterTheEpoch) {
  EXPECT_TRUE(IsNullDateTime(wxDateTime()));
  EXPECT_TRUE(IsNullDateTime(At(-5000)));
  EXPECT_TRUE(IsNullDateTime(MakeDateTimeUTC(1970, 1, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(IsNullDateTime(MakeDateTimeUTC(1970, 1, 1, 0, 0, 0, 1)));
}

TEST(DateTimeTest, TextFormsAndTheirNoDateTexts) {
  const wxDateTime date = At(kSample);
  const wxDateTime none;
  EXPECT_EQ(FormatISODateTimeUTC(date), "2018-03-05T07:08:09");
  // The ISO forms give an invalid date this fixed text with the year 0070, and further down
  // neither the zone nor the date-only flag changes it.
  EXPECT_EQ(FormatISODateTimeUTC(none), "0070-01-01T00:00:00");
  EXPECT_EQ(FormatISODateTimeUTC(MakeDateTimeUTC(987, 12, 31, 23, 59, 59, 0)),
            "0987-12-31T23:59:59");

  EXPECT_EQ(FormatISODateTime(date, false, kUTC), "2018-03-05T07:08:09");
  EXPECT_EQ(FormatISODateTime(date, true, kUTC), "2018-03-05");
  EXPECT_EQ(FormatISODateTime(date, false, kPlusTwoHours), "2018-03-05T09:08:09");
  EXPECT_EQ(FormatISODateTime(date, true, kMinusFiveHours), "2018-03-05");
  EXPECT_EQ(FormatISODateTime(At(kSample - 8 * 3600 * 1000), true, kMinusFiveHours), "2018-03-04");
  EXPECT_EQ(FormatISODateTime(none, false, kPlusTwoHours), "0070-01-01T00:00:00");
  EXPECT_EQ(FormatISODateTime(none, true, kPlusTwoHours), "0070-01-01T00:00:00");

  EXPECT_EQ(FormatDateTime(date, kMinusFiveHours), "2018-03-05 02:08:09");
  // Unlike the ISO forms, this one shows an invalid date as the start of 1970 and shifts it into
  // the zone, hence 02:00:00 for UTC+2.
  EXPECT_EQ(FormatDateTime(none, kUTC), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(none, kPlusTwoHours), "1970-01-01 02:00:00");

  // The tests run with TZ=UTC, so the local zone is UTC.
  EXPECT_EQ(FormatISODateTime(date), "2018-03-05T07:08:09");
  EXPECT_EQ(FormatDateTime(date), "2018-03-05 07:08:09");
}

struct TDateParseCase {
  const char* text;
  bool allowDateOnly;
  bool ok;
  std::int64_t value;  // when ok
};

// Three date tokens are required. Then come either no time at all, if allowDateOnly is set, or all
// three time tokens; a text with just the hour fails even with the flag. Single digits are
// accepted, and whatever follows the seconds, such as .750 or T99, is ignored.
TEST(DateTimeTest, ParseISODateTimeFollowsTheTokenRules) {
  constexpr std::int64_t kDay = 1520208000000;   // 2018-03-05 00:00:00 UTC
  constexpr std::int64_t kTime = 1520233689000;  // 2018-03-05 07:08:09 UTC
  const TDateParseCase cases[] = {
      {"2018-03-05T07:08:09", false, true, kTime},
      {"2018-03-05T07:08:09", true, true, kTime},
      {"2018-03-05", true, true, kDay},
      {"2018-03-05", false, false, 0},
      {"2018-13-05T07:08:09", false, false, 0},
      {"2018-13-05", true, false, 0},
      {"2018-00-05", true, false, 0},
      {"2018-03-00", true, false, 0},
      {"2018-03-32", true, false, 0},
      {"2018-02-30", true, false, 0},
      {"2018-03-05T07:08", false, false, 0},
      {"2018-03-05T07", true, false, 0},
      {"2018-03-05T07:08:09T99", false, true, kTime},
      {"2018-03-05T07:08:09.750", false, true, kTime},
      {"2018-3-5T7:8:9", false, true, kTime},
      {"2018-03-05T24:00:00", false, false, 0},
      {"2018-03-05T07:60:00", false, false, 0},
      {"2018-03-05T07:08:60", false, false, 0},
      // An empty token between two delimiters counts (as 0); one at the end adds none.
      {"2018-03-05T07::09", false, true, kTime - 8 * 60 * 1000},
      {"2018-03-05T", true, true, kDay},
      {"2018-03-05T", false, false, 0},
      {"2018-03-05T07:08:", false, false, 0},
      // The year has no range; a token without digits is 0.
      {"x-01-01", true, true, -62167219200000},
      {"-2018-03-05", true, false, 0},
      {"", true, false, 0},
      {"2018", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" " << c.allowDateOnly);
    // From the invalid date: a failure leaves the value 0.
    wxDateTime fromInvalid;
    EXPECT_EQ(ParseISODateTime(c.text, c.allowDateOnly, fromInvalid), c.ok);
    // Count 0 is the valid date 1970-01-01, not the invalid one, so a caller must go by the return
    // value and not by IsValid.
    EXPECT_EQ(ValueOf(fromInvalid), c.ok ? c.value : 0);
    // From a valid date: a failure leaves it unchanged.
    wxDateTime fromValid = At(12345);
    EXPECT_EQ(ParseISODateTime(c.text, c.allowDateOnly, fromValid), c.ok);
    EXPECT_EQ(ValueOf(fromValid), c.ok ? c.value : 12345);
  }
}

TEST(DateTimeTest, ParsedTextsFormatBackUnchanged) {
  for (const char* text : {"2018-03-05T07:08:09", "1900-01-01T00:00:00", "2200-12-31T23:59:59",
                           "2000-02-29T12:00:00"}) {
    wxDateTime date;
    ASSERT_TRUE(ParseISODateTime(text, false, date)) << text;
    EXPECT_EQ(FormatISODateTimeUTC(date), text);
  }
}

TEST(DateTimeTest, MakeUTCTakesTheZonesFieldsAsUTC) {
  // 05:08:09.123 UTC reads 07:08:09.123 in UTC+2; taken as UTC that is 07:08:09.123 UTC.
  wxDateTime date = At(kSample - 2 * 3600 * 1000);
  MakeUTC(date, kPlusTwoHours);
  EXPECT_EQ(ValueOf(date), kSample);

  wxDateTime local = At(kSample);
  MakeUTC(local);  // TZ=UTC: nothing moves
  EXPECT_EQ(ValueOf(local), kSample);

  wxDateTime none;
  // An invalid date has no fields to reinterpret and stays invalid.
  MakeUTC(none, kPlusTwoHours);
  EXPECT_FALSE(none.IsValid());
}

TEST(DateTimeTest, FileTimesAreSecondsAndNanosecondsSince1970) {
  // Nanoseconds are cut to whole milliseconds, not rounded: 123999999 gives 123.
  EXPECT_EQ(ValueOf(FileTimeToDateTime(timespec{1520233689, 123999999})), kSample);
  // tv_nsec counts forward from tv_sec, also before 1970, so -1 s plus 0.5 s is -500 ms.
  EXPECT_EQ(ValueOf(FileTimeToDateTime(timespec{-1, 500000000})), -500);
  // The nanosecond part must lie in 0 to 999999999.
  EXPECT_FALSE(FileTimeToDateTime(timespec{1, 1000000000}).IsValid());
  EXPECT_FALSE(FileTimeToDateTime(timespec{1, -1}).IsValid());
  EXPECT_FALSE(FileTimeToDateTime(timespec{INT64_MAX / 100, 0}).IsValid());

  const std::optional<timespec> fileTime = DateTimeToFileTime(At(kSample));
  ASSERT_TRUE(fileTime.has_value());
  EXPECT_EQ(fileTime->tv_sec, 1520233689);
  EXPECT_EQ(fileTime->tv_nsec, 123000000);
  // Seconds are rounded down so that tv_nsec stays non-negative: -500 ms becomes -1 s and
  // 500000000 ns. Division towards zero would give 0 s and a negative remainder.
  const std::optional<timespec> beforeEpoch = DateTimeToFileTime(At(-500));
  ASSERT_TRUE(beforeEpoch.has_value());
  EXPECT_EQ(beforeEpoch->tv_sec, -1);
  EXPECT_EQ(beforeEpoch->tv_nsec, 500000000);
  EXPECT_FALSE(DateTimeToFileTime(wxDateTime()).has_value());
}

}  // namespace
}  // namespace KORVAN::VCM
