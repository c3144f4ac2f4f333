// The options of an export: the option bag, the time window and the id sets.

#include <gtest/gtest.h>

#include <vector>

#include "vcm/DateTime.h"
#include "xmlexport/CIdSet.h"
#include "xmlexport/CTimeWindow.h"
#include "xmlexport/ExportOptions.h"

namespace KORVAN::VSX {
namespace {

// An item of any length but four bytes reads as 0, just like a missing one. Four bytes are read
// with the highest first, so 00 01 02 03 gives 0x00010203.
TEST(ExportOptions, OnlyFourByteItemsAreValues) {
  VCM::CPropertyList options;
  const std::uint8_t four[] = {0x00, 0x01, 0x02, 0x03};
  // A reader that accepted other lengths would return 5 here and 9 for the eight bytes below, so
  // the expected 0 tells them apart.
  const std::uint8_t two[] = {0x00, 0x05};
  const std::uint8_t eight[] = {0, 0, 0, 0, 0, 0, 0, 9};
  options.AddProperty(ExportOption::kStream, four, sizeof four);
  options.AddProperty(ExportOption::kTimeFrom, two, sizeof two);
  options.AddProperty(ExportOption::kTimeTo, eight, sizeof eight);
  EXPECT_EQ(ReadOption(options, ExportOption::kStream), 0x00010203u);
  EXPECT_EQ(ReadOption(options, ExportOption::kTimeFrom), 0u);
  EXPECT_EQ(ReadOption(options, ExportOption::kTimeTo), 0u);
  EXPECT_EQ(ReadOption(options, ExportOption::kFirstStream), 0u);
}

// Both bounds belong to the window, and a time that is not set counts as second 0, which lies
// before any real start.
TEST(ExportTimeWindow, BoundsAndPlaces) {
  using EPlace = CTimeWindow::EPlace;
  constexpr std::int64_t kFrom = 1700000000;  // 2023-11-14T22:13:20
  // Being constexpr lets the 64-bit bounds initialize the 32-bit members of TCase without a
  // narrowing error.
  constexpr std::int64_t kTo = kFrom + 100;
  const wxDateTime unset;
  // The end covers its whole second: 999 milliseconds past kTo is still inside, while kTo + 1 is
  // after.
  wxDateTime lateInLastSecond = VCM::MakeDateTime(kTo);
  lateInLastSecond.SetMillisecond(999);
  struct TCase {
    const char* Name;
    std::uint32_t From, To;
    wxDateTime Time;
    EPlace Place;
  };
  const TCase cases[] = {
      {"no bounds, unset time", 0, 0, unset, EPlace::kInside},
      {"no bounds, late time", 0, 0, VCM::MakeDateTime(4000000000), EPlace::kInside},
      {"before start", kFrom, kTo, VCM::MakeDateTime(kFrom - 1), EPlace::kBefore},
      {"at start", kFrom, kTo, VCM::MakeDateTime(kFrom), EPlace::kInside},
      {"at end", kFrom, kTo, VCM::MakeDateTime(kTo), EPlace::kInside},
      {"within the end's second", kFrom, kTo, lateInLastSecond, EPlace::kInside},
      {"after end", kFrom, kTo, VCM::MakeDateTime(kTo + 1), EPlace::kAfter},
      {"unset time is 0", kFrom, kTo, unset, EPlace::kBefore},
      // Bounds in 1970 are no bounds.
      {"start in 1970", 86400, kTo, VCM::MakeDateTime(3600), EPlace::kInside},
      {"end in 1970", kFrom, 86400, VCM::MakeDateTime(kTo + 1), EPlace::kInside},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CTimeWindow(c.From, c.To).Place(c.Time), c.Place);
  }
}

TEST(ExportTimeWindow, ReadFromTheOptionBag) {
  VCM::CPropertyList options;
  options.SetUInt32(ExportOption::kTimeFrom, 1700000000);
  CTimeWindow window = CTimeWindow::FromOptions(options);
  EXPECT_EQ(window.GetFrom(), 1700000000);
  // A missing bound has no value at all, rather than the value 0.
  EXPECT_FALSE(window.GetTo().has_value());
  options.SetUInt32(ExportOption::kTimeTo, 1800000000);
  // The window is read again after the bag has changed.
  window = CTimeWindow::FromOptions(options);
  EXPECT_EQ(window.GetTo(), 1800000000);
}

// Add tells whether the ID was new: 9 is already there, 5 is not. Although 5 comes last, it is
// third in the sorted walk, and the repeated 3 and 7 appear once.
TEST(ExportIdSet, KeepsEachIdOnceAndWalksInOrder) {
  CIdSet set;
  for (std::uint32_t id : {7u, 3u, 9u, 3u, 1u, 7u}) set.Add(id);
  EXPECT_FALSE(set.Add(9));
  EXPECT_TRUE(set.Add(5));
  EXPECT_TRUE(set.Contains(5));
  EXPECT_FALSE(set.Contains(4));
  const CArray<std::uint32_t>& sorted = set.Sorted();
  EXPECT_EQ(std::vector<std::uint32_t>(sorted.begin(), sorted.end()),
            (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));
}

}  // namespace
}  // namespace KORVAN::VSX
