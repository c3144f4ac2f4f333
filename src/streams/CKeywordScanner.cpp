/*
 * Collects the units of a possible keyword and prepares what goes out in its place. Start opens a
 * candidate at a "$"; further units go to Collapse, which strips a value, or to Expand, which
 * fills one in, until Finish ends the collecting. The result then waits to be taken by PeekOutput
 * and AdvanceOutput while HasPendingOutput holds. Clear drops the candidate and its output but
 * leaves m_enabled and m_found, which Enable sets back.
 */
#include "streams/CKeywordScanner.h"

#include <utility>

#include "streams/TextConversion.h"
#include "vcm/Utf8.h"

namespace KORVAN::VFH {
namespace {

using namespace TextUnit;

// The keyword vocabulary (compared without regard to case).
constexpr const char kRevision[] = "$Revision";
constexpr const char kDate[] = "$Date";
constexpr const char kId[] = "$ID";
constexpr const char kNoKeywords[] = "$NoKeywords";
// Shown when a rebuilt keyword has no form in the text's 8-bit encoding.
constexpr const char32_t kErrorText[] = U"$error:$";

// The units as UTF-8 for comparing; units that are no scalar value stand as U+FFFD.
std::string ToUtf8(const std::u32string& units) {
  std::string out;
  for (const char32_t c : units) {
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    VCM::AppendUtf8(out, scalar ? c : 0xFFFD);
  }
  return out;
}

bool NameIs(const std::u32string& name, const char* keyword) {
  return VCM::CompareNoCase(ToUtf8(name), keyword) == 0;
}

// Characters of a UTF-8 text; an invalid byte stands for the character of its value.
std::u32string ToCharacters(const std::string& text) {
  std::u32string out;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (const auto c = VCM::DecodeUtf8(p, end)) {
      out.push_back(*c);
    } else {
      // A lone byte 0xE9 becomes U+00E9, and the step of one byte keeps the loop moving.
      out.push_back(static_cast<unsigned char>(*p++));
    }
  }
  return out;
}

std::u32string Decimal(std::int32_t value) {
  const std::string digits = std::to_string(value);
  return std::u32string(digits.begin(), digits.end());
}

}  // namespace

void CKeywordScanner::SetValues(std::string fileText, std::string dateText, std::int32_t revision) {
  m_fileText = std::move(fileText);
  m_dateText = std::move(dateText);
  m_revision = revision;
}

void CKeywordScanner::Start(Form form, int eightBitEncoding) {
  m_form = form;
  m_eightBitEncoding = eightBitEncoding;
  m_collecting = true;
  m_collected.assign(1, kDollar);
  m_output.clear();
  m_outputBytes.SetLength(0);
  m_outputPos = 0;
}

std::size_t CKeywordScanner::FirstColon() const { return m_collected.find(kColon); }

// Fits the text to the candidate's length, counting on m_collected to end in its closing "$"
// already. For "$Revision:: 12   $", 18 units long, the text "$Revision::" is padded from 11 to 17
// units and closed with "$". A longer text is cut to 17.
std::u32string CKeywordScanner::KeepLength(std::u32string text) const {
  text.resize(m_collected.size() - 1, kBlank);
  text.push_back(kDollar);
  return text;
}

// True means the unit was taken into the candidate; false means it was not and the caller still
// has to deal with it.
bool CKeywordScanner::Collapse(std::uint32_t unit) {
  if (unit == kDollar) {
    const std::size_t colon = FirstColon();
    // Without a colon, or with nothing between the "$" and the colon as in "$:$", there is no name
    // to compare. The closing "$" still belongs to this candidate.
    if (colon == std::u32string::npos || colon < 2) {
      m_collected.push_back(kDollar);
      Finish(m_collected);
      return true;
    }
    const std::u32string name = m_collected.substr(0, colon);
    if (NameIs(name, kRevision) || NameIs(name, kDate) || NameIs(name, kId)) {
      // Both KeepLength and the look at colon + 1 count on this "$" being there: in "$Date:$" it
      // is the unit after the colon.
      m_collected.push_back(kDollar);
      m_found = true;
      if (m_collected[colon + 1] == kColon) {
        Finish(KeepLength(name + U"::"));
      } else {
        // "$Revision: 12 $" becomes "$Revision:$", with the name's letters as they were collected.
        Finish(name + U":$");
      }
      return true;
    }
    if (NameIs(name, kNoKeywords)) {
      m_enabled = false;
      m_collected.push_back(kDollar);
      Finish(m_collected);
      return true;
    }
    // Another name: the candidate ends before this "$", which may start the next one.
    Finish(m_collected);
    return false;
  }
  // Tested before the unit is added, so the unit that ends an overlong candidate still goes out
  // with it.
  const bool full = m_collected.size() >= kMaxCandidate;
  m_collected.push_back(unit);
  if (unit == kLF || unit == kCR || full) Finish(m_collected);
  return true;
}

// Here each "$" closes the candidate, whatever its name, and a CR does not end it as it does in
// Collapse.
void CKeywordScanner::Expand(std::uint32_t unit) {
  if (unit != kDollar) {
    const bool full = m_collected.size() >= kMaxCandidate;
    m_collected.push_back(unit);
    if (unit == kLF || full) Finish(m_collected);
    return;
  }
  m_collected.push_back(kDollar);
  const std::size_t colon = FirstColon();
  std::u32string value;
  std::u32string name;
  if (colon != std::u32string::npos && colon >= 2) {
    for (std::size_t i = 0; i < colon; ++i) {
      const char32_t c = m_collected[i];
      // The folded name is also the one written out when a value is filled in. Units above
      // 0x10FFFF are no characters and stay as they are.
      name.push_back(c <= 0x10FFFF ? VCM::FoldCase(c) : c);
    }
    if (NameIs(name, kRevision)) {
      // Revision 0 leaves the value empty, so the keyword goes out unchanged.
      if (m_revision != 0) value = Decimal(m_revision);
    } else if (NameIs(name, kDate)) {
      value = ToCharacters(m_dateText);
    } else if (NameIs(name, kId)) {
      if (m_revision != 0) value = ToCharacters(m_fileText) + U" #" + Decimal(m_revision);
    } else if (NameIs(name, kNoKeywords)) {
      m_enabled = false;
    }
  }
  // An empty value covers a missing colon, an unknown name and $NoKeywords alike. Past this test
  // the colon was found, so colon + 1 is a valid index.
  if (value.empty()) {
    Finish(m_collected);
  } else if (m_collected[colon + 1] == kColon) {
    Finish(KeepLength(name + U":: " + value));
  } else {
    Finish(name + U": " + value + U"$");
  }
}

void CKeywordScanner::EndUnchanged() {
  // Finish leaves m_collected filled, so without this test a candidate already ended would be put
  // out again.
  if (m_collecting) Finish(m_collected);
}

void CKeywordScanner::Finish(const std::u32string& output) {
  m_collecting = false;
  m_outputPos = 0;
  m_outputBytes.SetLength(0);
  if (output == m_collected) {
    // The candidate goes out as it came, unit for unit.
    m_output = output;
    return;
  }
  m_output.clear();
  switch (m_form) {
    case Form::kBytes: {
      std::string bytes;
      if (!EncodeEightBit(m_eightBitEncoding, output, bytes)) {
        bytes.clear();
        EncodeUtf8(kErrorText, bytes);
      }
      m_outputBytes.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      break;
    }
    case Form::kUtf16:
      for (const char32_t c : output) {
        if (c >= 0x10000 && c <= 0x10FFFF) {
          // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its lower ten,
          // 0x200, give 0xDE00.
          m_output.push_back(0xD800 + ((c - 0x10000) >> 10));
          m_output.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          m_output.push_back(c);
        }
      }
      break;
    case Form::kUtf32: m_output = output; break;
  }
}

void CKeywordScanner::Enable() {
  m_enabled = true;
  m_found = false;
}

void CKeywordScanner::Clear() {
  m_collecting = false;
  m_collected.clear();
  m_output.clear();
  m_outputBytes.SetLength(0);
  m_outputPos = 0;
}

bool CKeywordScanner::HasPendingOutput() const {
  // Finish fills only one of the two stores and empties the other, so the one position serves
  // both.
  if (m_outputBytes.GetLength() > 0) return m_outputPos < m_outputBytes.GetLength();
  return m_outputPos < m_output.size();
}

// Valid only while HasPendingOutput holds; the position is not checked here.
std::uint32_t CKeywordScanner::PeekOutput() const {
  if (m_outputBytes.GetLength() > 0) return m_outputBytes.GetData()[m_outputPos];
  return m_output[m_outputPos];
}

void CKeywordScanner::AdvanceOutput() { ++m_outputPos; }

}  // namespace KORVAN::VFH
