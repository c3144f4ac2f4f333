#pragma once
// CUserNameRule: whether a name may be given to a new user (the user list's creation and
// renaming, the enrolment of a certificate user). Every name is shown to people (lists,
// events, the changes a user made) and must not pass for another. A name is refused when it:
//   - is not valid UTF-8;
//   - holds a control character (Cc), a line or paragraph separator (Zl, Zp) or an invisible
//     format character (Cf; some turn the direction of the text), but for the joiners U+200C
//     and U+200D that some scripts need in words;
//   - is empty, or white space only, once folded;
//   - reads as the name of an existing user or group: equal once both are folded (NFKC_Casefold,
//     which also drops invisible characters) and trimmed of white space at both ends; or, where
//     either name has a character outside ASCII, sharing a confusable skeleton, folded: the
//     skeleton of the folded name or of the name as written ("аdmin" with a Cyrillic а, "admın"
//     with a dotless ı beside "admin"; "Βob" with a Greek capital beta, whose folded form β
//     reads as ß, beside "bob"). Names of ASCII alone are compared folded only, so that "barn"
//     and "bam" stay two names;
//   - fails ICU's spoof check by itself (CheckSpoofing): mixes scripts beyond the moderately
//     restrictive level ("Βob"), digits of several number systems, marks that cannot be seen,
//     or holds a letter, mark or digit that identifiers do not use ("ᴀdmin" with a small
//     capital A, which no skeleton maps to "a").
// A look-alike of an existing name is named as such before a fault of the spoof check. Names
// already stored are never judged here: their users go on logging on as they are.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VSM {

class CUserNameRule {
 public:
  explicit CUserNameRule(std::string_view name);

  // Why the name cannot be a user's whatever the others are called (a text for the event of
  // the refusal); empty when it can.
  const std::string& GetFault() const { return m_fault.empty() ? m_spoofFault : m_fault; }
  // Why the name cannot be given beside the users and groups of the table the iterator walks
  // (the record `self` left out: a renamed user's own); empty when it can. Includes GetFault.
  std::string CheckAmong(VDB::CIterator& users, std::uint32_t self = 0) const;

 private:
  // What a name reads as: folded and trimmed, and its skeletons (of the folded name and of the
  // name as written, each folded and trimmed); nullopt for a name that cannot be folded (not
  // UTF-8).
  struct TReading {
    std::string Folded;
    std::array<std::string, 2> Skeletons;
    bool Ascii = true;
  };
  static std::optional<TReading> ReadingOf(std::string_view name);
  // What ICU's spoof check finds wrong with the name by itself; empty when nothing.
  static std::string SpoofFault(std::string_view name);
  // Whether the stored name reads as this one.
  bool ReadsAs(std::string_view existing) const;

  std::string m_fault;
  // What the spoof check found wrong with the name by itself; empty when nothing.
  std::string m_spoofFault;
  TReading m_reading;
};

}  // namespace KORVAN::VSM
