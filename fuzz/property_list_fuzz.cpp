// Fuzz target of the property list walk (vcm/CPropertyList.h) over arbitrary bytes.
//
// Input: the layout of FuzzInput.h; the body is a list's bytes as a record or message hands
// them over, each op is an id (0-255) to look up, the first op also the id to set. Flag 1 makes
// the text search case-sensitive.
//
// Every lookup, the fixed-id readers included, is compared with an independent walk of the
// items. On a list that walks to its exact end and holds the set id at most once, setting a
// number and a text must make them read back and leave every other item as it was.

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "vcm/CPropertyList.h"
#include "vcm/Exceptions.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VCM;

struct Item {
  std::uint16_t id;
  std::vector<std::uint8_t> value;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Walked {
  std::vector<Item> items;
  bool whole = true;  // the items end exactly at the length
};

Walked WalkItems(const CPropertyList& list) {
  Walked walked;
  const std::uint8_t* data = list.GetData();
  const auto length = static_cast<std::size_t>(list.GetLength());
  std::size_t at = 0;
  while (at < length) {
    if (length - at < PropertyItem::kHeaderSize) break;
    const std::size_t n = LoadBigEndian(data + at + PropertyItem::kLengthOffset, 2);
    if (length - at - PropertyItem::kHeaderSize < n) break;
    const std::uint8_t* value = data + at + PropertyItem::kValueOffset;
    walked.items.push_back(
        {static_cast<std::uint16_t>(LoadBigEndian(data + at, 2)), {value, value + n}});
    at += PropertyItem::kHeaderSize + n;
  }
  walked.whole = at == length;
  return walked;
}

const Item* FirstItem(const std::vector<Item>& items, std::uint16_t id) {
  for (const Item& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

std::string ValueText(const std::vector<std::uint8_t>& value) {
  std::string text(value.begin(), value.end());
  return text.substr(0, text.find('\0'));
}

void CheckLookup(const CPropertyList& list, const std::vector<Item>& items, std::uint16_t id) {
  const Item* expected = FirstItem(items, id);
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  const bool found = list.FindProperty(id, value, length);
  FUZZ_CHECK(found == (expected != nullptr));
  if (found) {
    FUZZ_CHECK(length == expected->value.size() && value >= list.GetData() &&
               value + length <= list.GetData() + list.GetLength());
    FUZZ_CHECK(length == 0 || std::memcmp(value, expected->value.data(), length) == 0);
  }
  const std::size_t size = found ? expected->value.size() : 0;

  std::uint16_t word = 0;
  FUZZ_CHECK(list.GetUInt16(id, word) == (found && size == 2));
  if (found && size == 2) FUZZ_CHECK(word == LoadBigEndian(expected->value.data(), 2));
  std::uint32_t number = 0;
  FUZZ_CHECK(list.GetUInt32(id, number) == (found && size == 4));
  if (found && size == 4) FUZZ_CHECK(number == LoadBigEndian(expected->value.data(), 4));
  std::string text = "not emptied";
  FUZZ_CHECK(list.GetString(id, text) == found);
  FUZZ_CHECK(text == (found ? ValueText(expected->value) : std::string()));
}

// The fixed-id readers answer the value, or 0 when the item is absent or of another width.
void CheckFixedIds(const CPropertyList& list) {
  using Reader = std::uint32_t (CPropertyList::*)() const;
  static constexpr struct {
    std::uint16_t id;
    Reader read;
  } kReaders[] = {{0, &CPropertyList::GetUInt32Prop0},   {2, &CPropertyList::GetUInt32Prop2},
                  {5, &CPropertyList::GetUInt32Prop5},   {12, &CPropertyList::GetUInt32Prop12},
                  {16, &CPropertyList::GetUInt32Prop16}, {17, &CPropertyList::GetUInt32Prop17}};
  for (const auto& reader : kReaders) {
    std::uint32_t value = 0;
    FUZZ_CHECK((list.*reader.read)() == (list.GetUInt32(reader.id, value) ? value : 0));
  }
  std::uint16_t word = 0;
  FUZZ_CHECK(list.GetUInt16Prop1() == (list.GetUInt16(1, word) ? word : 0));
}

void CheckSearch(const CPropertyList& list, const std::vector<Item>& items, bool caseSensitive) {
  std::size_t longest = 0;
  for (const Item& item : items) {
    const std::string text = ValueText(item.value);
    longest = std::max(longest, text.size());
    if (text.empty()) continue;
    // A piece of a value is found as it is; the whole value also without regard to case.
    if (caseSensitive)
      FUZZ_CHECK(list.ContainsText(text.substr(text.size() / 3, text.size() / 3 + 1), true));
    else
      FUZZ_CHECK(list.ContainsText(text, false));
  }
  if (caseSensitive) FUZZ_CHECK(!list.ContainsText(std::string(longest + 1, 'x'), true));
}

// Setting a value on a well-formed list with the id at most once (exactly once when the setter
// only replaces): the value reads back and the other items keep their order and values.
template <typename Set, typename Get>
void CheckSet(CPropertyList& list, std::uint16_t id, bool adds, Set set, Get get) {
  const Walked before = WalkItems(list);
  std::size_t held = 0;
  for (const Item& item : before.items) held += item.id == id ? 1 : 0;
  set(list);
  const Walked after = WalkItems(list);
  if (!before.whole || held > 1 || (held == 0 && !adds)) return;
  FUZZ_CHECK(after.whole);
  FUZZ_CHECK(get(list));
  std::vector<Item> othersBefore;
  std::vector<Item> othersAfter;
  for (const Item& item : before.items)
    if (item.id != id) othersBefore.push_back(item);
  for (const Item& item : after.items)
    if (item.id != id) othersAfter.push_back(item);
  FUZZ_CHECK(othersBefore == othersAfter);
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  using namespace KORVAN::VCM;
  const Input input = SplitInput(data, size);
  CPropertyList list;
  std::uint8_t* storage = list.Resize(static_cast<std::int32_t>(input.body.size()));
  if (!input.body.empty()) std::memcpy(storage, input.body.data(), input.body.size());

  const Walked walked = WalkItems(list);
  std::set<std::uint16_t> ids = {0, 0xFFFF};
  for (const Item& item : walked.items) ids.insert(item.id);
  for (const std::uint8_t op : input.ops) ids.insert(op);
  for (const std::uint16_t id : ids) CheckLookup(list, walked.items, id);
  CheckFixedIds(list);
  CheckSearch(list, walked.items, (input.flags & kPropertyCaseFlag) != 0);

  const CPropertyList copy(list);
  FUZZ_CHECK(!copy.Differs(list) && !list.Differs(copy));
  CPropertyList assigned;
  assigned = list;
  FUZZ_CHECK(!assigned.Differs(list));

  const std::uint16_t id =
      input.ops.empty() ? (walked.items.empty() ? 1 : walked.items[0].id) : input.ops[0];
  const std::uint32_t number = 0x01020304u ^ static_cast<std::uint32_t>(size);
  CheckSet(
      list, id, true, [&](CPropertyList& l) { l.SetUInt32(id, number); },
      [&](const CPropertyList& l) {
        std::uint32_t value = 0;
        return l.GetUInt32(id, value) && value == number;
      });
  // A text from the body (it may be any bytes; the list stores them with a zero after them).
  const std::string body(input.body.begin(), input.body.end());
  const std::string text = body.substr(0, std::min<std::size_t>(body.find('\0'), 40));
  CheckSet(
      list, id, true, [&](CPropertyList& l) { l.SetString(id, text); },
      [&](const CPropertyList& l) {
        std::string value;
        return l.GetString(id, value) && value == text;
      });
  // A shorter value is written in place; an absent id is not added.
  const std::uint8_t one = 0x7F;
  CheckSet(
      list, id, false,
      [&](CPropertyList& l) {
        const bool held = FirstItem(WalkItems(l).items, id) != nullptr;
        FUZZ_CHECK(l.ReplaceProperty(id, &one, 1) == held);
      },
      [&](const CPropertyList& l) {
        const std::uint8_t* value = nullptr;
        std::uint16_t length = 0;
        return l.FindProperty(id, value, length) && length == 1 && *value == one;
      });
  return 0;
}
