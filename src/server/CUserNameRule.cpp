#include "server/CUserNameRule.h"

#include <algorithm>
#include <cstdio>

#include "platform/LazyLibrary.h"
#include "server/Messages.h"
#include "vcm/TextUtils.h"
#include "vcm/UnicodeFolding.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSM {

namespace {

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// "U+XXXX" of a code point.
std::string CodePointText(char32_t codePoint) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(codePoint));
  return text;
}

// Why a character has no place in a name; empty when it has.
std::string CharacterFault(char32_t codePoint) {
  std::string fault;
  switch (VCM::ClassifyCharacter(codePoint)) {
    case VCM::ECharacterClass::kControl:
    case VCM::ECharacterClass::kSeparator:
      VCM::Printf(fault, Text::kUserNameControl, CodePointText(codePoint));
      break;
    case VCM::ECharacterClass::kFormat:
      if (codePoint != kZeroWidthNonJoiner && codePoint != kZeroWidthJoiner)
        VCM::Printf(fault, Text::kUserNameInvisible, CodePointText(codePoint));
      break;
    default: break;
  }
  return fault;
}

// The text without white space at either end.
std::string TrimWhiteSpace(const std::string& text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const char* start = p;
    const std::optional<char32_t> c = VCM::DecodeUtf8(p, end);
    if (!c) return text;  // folded text is UTF-8; nothing to trim otherwise
    if (VCM::ClassifyCharacter(*c) == VCM::ECharacterClass::kWhiteSpace) continue;
    first = std::min(first, static_cast<std::size_t>(start - begin));
    last = static_cast<std::size_t>(p - begin);
  }
  return first < last ? text.substr(first, last - first) : std::string();
}

}  // namespace

CUserNameRule::CUserNameRule(std::string_view name) {
  try {
    const char* const end = name.data() + name.size();
    for (const char* p = name.data(); p < end && m_fault.empty();) {
      const std::optional<char32_t> c = VCM::DecodeUtf8(p, end);
      if (!c) {
        m_fault = Text::kUserNameNotUtf8;
        break;
      }
      m_fault = CharacterFault(*c);
    }
    if (!m_fault.empty()) return;
    const std::optional<TReading> reading = ReadingOf(name);
    if (!reading) {
      m_fault = Text::kUserNameNotUtf8;
    } else if (reading->Folded.empty()) {
      m_fault = Text::kUserNameEmpty;
    } else {
      m_reading = *reading;
    }
  } catch (const Platform::ELibraryLoadError& error) {
    // Without the folding nothing tells a look-alike: no new name is given.
    VCM::Printf(m_fault, Text::kUserNameUncheckable, error.what());
  }
}

std::optional<CUserNameRule::TReading> CUserNameRule::ReadingOf(std::string_view name) {
  const std::optional<std::string> folded = VCM::CompatibilityCaseFold(name);
  if (!folded) return std::nullopt;
  TReading reading;
  reading.Folded = TrimWhiteSpace(*folded);
  reading.Ascii = std::all_of(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  reading.Skeleton = VCM::ConfusableSkeleton(reading.Folded).value_or(reading.Folded);
  return reading;
}

bool CUserNameRule::ReadsAs(std::string_view existing) const {
  const std::optional<TReading> other = ReadingOf(existing);
  if (!other) return false;
  if (other->Folded == m_reading.Folded) return true;
  return !(m_reading.Ascii && other->Ascii) && other->Skeleton == m_reading.Skeleton;
}

std::string CUserNameRule::CheckAmong(VDB::CIterator& users, std::uint32_t self) const {
  if (!m_fault.empty()) return m_fault;
  try {
    VDB::TUserRecord user;
    for (bool more = users.GetFirst(user); more; more = users.GetNext(user)) {
      if (user.ID == self || !ReadsAs(user.UserName)) continue;
      std::string fault;
      VCM::Printf(fault, Text::kUserNameLookAlike, VCM::EscapeControlCharacters(user.UserName));
      return fault;
    }
  } catch (const Platform::ELibraryLoadError& error) {
    std::string fault;
    VCM::Printf(fault, Text::kUserNameUncheckable, error.what());
    return fault;
  }
  return {};
}

}  // namespace KORVAN::VSM
