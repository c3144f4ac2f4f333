/*
 * Judges a proposed name in two stages: the constructor tests it by itself and keeps its reading,
 * then CheckAmong compares that reading with the stored names. A fault in m_fault ends the matter
 * and leaves m_reading empty, while a spoof fault waits in m_spoofFault until the walk has found
 * no look-alike. New and stored names both go through ReadingOf, so the two sides are folded and
 * trimmed alike.
 */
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
  // Four digits are the least, not the most: 0x41 gives "U+0041" and 0x1F600 gives "U+1F600".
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
      // The folding drops a joiner that passes here, so "admin" with a U+200D inside still equals
      // "admin" in ReadsAs.
      if (codePoint != kZeroWidthNonJoiner && codePoint != kZeroWidthJoiner)
        VCM::Printf(fault, Text::kUserNameInvisible, CodePointText(codePoint));
      break;
    default: break;
  }
  return fault;
}

// The text without white space at either end.
std::string TrimWhiteSpace(const std::string& text) {
  // These start crossed, so a text of white space alone leaves first >= last and gives an empty
  // string. For " ab " they end at 1 and 3, which keeps two bytes; white space between other
  // characters stays.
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
        // Leaving here keeps the line after the block from reading an empty optional.
        break;
      }
      m_fault = CharacterFault(*c);
    }
    if (!m_fault.empty()) return;
    // Folding comes after the character checks because it drops invisible characters, which could
    // then no longer be reported.
    const std::optional<TReading> reading = ReadingOf(name);
    if (!reading) {
      m_fault = Text::kUserNameNotUtf8;
    } else if (reading->Folded.empty()) {
      m_fault = Text::kUserNameEmpty;
    } else {
      m_reading = *reading;
      m_spoofFault = SpoofFault(name);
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
  // Taken from the name as written: a full-width "ａdmin" folds to plain "admin" but still counts
  // as non-ASCII, so its skeletons are compared too.
  reading.Ascii = std::all_of(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The skeleton keeps case ("ᴀ" and "Β" map to capitals), and folding first can take a
  // letter away from its look-alike (Β folds to β, whose skeleton is ß): both skeletons count,
  // each folded in turn.
  const std::string_view written[] = {reading.Folded, name};
  for (std::size_t i = 0; i < reading.Skeletons.size(); ++i) {
    // Where no skeleton or folding comes back, the text itself stands in. A slot left empty would
    // match another empty one in ReadsAs.
    const std::string skeleton =
        VCM::ConfusableSkeleton(written[i]).value_or(std::string(written[i]));
    reading.Skeletons[i] = TrimWhiteSpace(VCM::CompatibilityCaseFold(skeleton).value_or(skeleton));
  }
  return reading;
}

std::string CUserNameRule::SpoofFault(std::string_view name) {
  const std::optional<VCM::TSpoofFindings> found = VCM::CheckSpoofing(name);
  std::string fault;
  // The name is UTF-8 (checked before): the check itself could not run.
  if (!found) return VCM::Printf(fault, Text::kUserNameUncheckable, "the spoof check failed");
  // Only the first finding in this order is named: a name mixing both scripts and number systems
  // is reported for its scripts.
  if (found->Uncommon != 0)
    VCM::Printf(fault, Text::kUserNameUncommon, CodePointText(found->Uncommon));
  else if (found->MixedScripts)
    fault = Text::kUserNameMixedScripts;
  else if (found->MixedNumbers)
    fault = Text::kUserNameMixedNumbers;
  else if (found->HiddenMarks)
    fault = Text::kUserNameHiddenMarks;
  return fault;
}

bool CUserNameRule::ReadsAs(std::string_view existing) const {
  const std::optional<TReading> other = ReadingOf(existing);
  // A stored name that cannot be folded matches nothing, so it never blocks a new one.
  if (!other) return false;
  if (other->Folded == m_reading.Folded) return true;
  if (m_reading.Ascii && other->Ascii) return false;
  // Either side may show the likeness in just one of its skeletons, so all pairs are tried. "Βob"
  // with a Greek capital beta gives "ssob" from its folded form and "bob" from the written one;
  // the second meets "bob".
  for (const std::string& mine : m_reading.Skeletons)
    for (const std::string& theirs : other->Skeletons)
      if (mine == theirs) return true;
  return false;
}

std::string CUserNameRule::CheckAmong(VDB::CIterator& users, std::uint32_t self) const {
  // After such a fault m_reading was never filled, so there is nothing to compare.
  if (!m_fault.empty()) return m_fault;
  try {
    VDB::TUserRecord user;
    for (bool more = users.GetFirst(user); more; more = users.GetNext(user)) {
      // Without the ID test a user could not be renamed from "admin" to "Admin", as the own record
      // folds to the same text.
      if (user.ID == self || !ReadsAs(user.UserName)) continue;
      std::string fault;
      // Stored names never went through the constructor's checks here, so control characters are
      // escaped before the name enters the text.
      VCM::Printf(fault, Text::kUserNameLookAlike, VCM::EscapeControlCharacters(user.UserName));
      return fault;
    }
  } catch (const Platform::ELibraryLoadError& error) {
    // Stored names are folded during the walk, so the load error can arise here too. It must come
    // back as a text, because an empty string would allow the name.
    std::string fault;
    VCM::Printf(fault, Text::kUserNameUncheckable, error.what());
    return fault;
  }
  return m_spoofFault;
}

}  // namespace KORVAN::VSM
