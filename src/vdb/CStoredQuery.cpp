/*
 * Runs the C++ body of a stored-procedure index and collects the rows it produces. Run builds a
 * short-lived object, and the query function it calls walks tables through that object, which
 * passes one transaction to every iterator. Yield copies each result into m_rows, and Run moves
 * that list out to the caller. Text helpers give those functions SQLite's matching rules.
 */
#include "vdb/CStoredQuery.h"

#include <wx/datetime.h>

#include <algorithm>

#include "vcm/DateTime.h"
#include "vcm/TextUtils.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"

namespace KORVAN::VDB {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the UTF-8 character at byte `at` (1 for a stray continuation byte, as
// SQLite steps over it).
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  // Counts the first byte unseen, so `at` must lie inside the text. For the bytes C3 A9 the second
  // masks to 80, which gives 2.
  std::size_t length = 1;
  while (at + length < text.size() &&
         (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
    ++length;
  return length;
}

}  // namespace

CStoredQuery::CStoredQuery(CTable& table, CTransaction* transaction)
    : m_table(table), m_database(table.GetDatabase()), m_transaction(transaction) {}

CStoredQuery::Rows CStoredQuery::Run(CTable& table, std::int32_t index,
                                     const TRecordBase& parameters, CTransaction* transaction) {
  const TIndexEntry* indexes = table.GetIndexes();
  // The order of the tests matters: the range is checked before indexes[index] is read.
  if (index < 0 || index >= CountIndexEntries(indexes) || !IsStoredProcedureIndex(indexes[index]) ||
      indexes[index].Query == nullptr) {
    std::string message;
    throw EDatabaseError(&table, VCM::Printf(message, Messages::kNoStoredQuery, index));
  }
  CStoredQuery query(table, transaction);
  indexes[index].Query(query, parameters);
  // A member is not moved implicitly on return, and a list of unique_ptr cannot be copied.
  return std::move(query.m_rows);
}

void CStoredQuery::Yield(const TRecordBase& row) {
  m_rows.push_back(CloneRecordComplete(m_table.GetFields(), row));
}

void CStoredQuery::DeleteRecords(CTable& table, const Rows& records) {
  CIterator rows(&table, 0, m_transaction);
  for (const std::unique_ptr<TRecordBase>& record : records) {
    // The delete needs the record read with a lock; one deleted meanwhile needs no delete.
    if (rows.GetEqual(*record, true)) rows.Delete(*record);
  }
}

void CStoredQuery::DeleteRevisions(std::string_view store, std::uint32_t fileId,
                                   std::uint32_t streamId) {
  CBinaryTable table(m_database);
  if (!table.Open(store, m_transaction)) return;
  // Declared after the table, so the writer is destroyed before the table closes its peer.
  const std::unique_ptr<CBinWritePeer> writer(
      table.GetPeer()->CreateBinWritePeer(m_transaction, fileId, streamId, 0));
  writer->DeleteAllRevisions();
}

std::string CStoredQuery::DateText(const wxDateTime& date) {
  return VCM::FormatISODateTimeUTC(date);
}

wxDateTime CStoredQuery::DateOfText(const std::string& text) {
  wxDateTime date;
  if (!VCM::ParseISODateTime(text, true, date)) return wxDateTime();
  const int year = date.GetYear(wxDateTime::UTC);
  // The year is taken in UTC, so the local time zone cannot push a date near New Year over a
  // limit.
  if (year < VCM::PackedDateTime::kFirstRecordYear || year > VCM::PackedDateTime::kLastRecordYear)
    return wxDateTime();
  return date;
}

// Example: "aXbXc" against "a%Xc". The first X matches, b fails against c, and the "%" grows until
// the second X and c fit, so the answer is true.
bool CStoredQuery::Like(std::string_view text, std::string_view pattern) {
  // Greedy match with one back-tracking point: the last "%" seen and where the text stood.
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t starPattern = std::string_view::npos;
  std::size_t starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      // A later "%" replaces an earlier one, which never needs to take more text once the part
      // after it has matched.
      starPattern = ++p;
      starText = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '_') {
      t += CharacterLength(text, t);
      p += CharacterLength(pattern, p);
      continue;
    }
    if (p < pattern.size()) {
      const std::size_t length = CharacterLength(pattern, p);
      // A multi-byte character is compared byte for byte without folding. Near the end of the text
      // substr comes out shorter and simply compares unequal.
      if (length == 1 ? FoldAscii(pattern[p]) == FoldAscii(text[t])
                      : text.substr(t, length) == pattern.substr(p, length)) {
        t += length;
        p += length;
        continue;
      }
    }
    if (starPattern == std::string_view::npos) return false;
    // The "%" takes one more character of the text.
    starText += CharacterLength(text, starText);
    t = starText;
    p = starPattern;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // Pattern left over after trailing "%" signs means no match, so an empty pattern matches only an
  // empty text.
  return p == pattern.size();
}

bool CStoredQuery::EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The form with both ends given answers false for texts of different length instead of reading
  // past the shorter.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

}  // namespace KORVAN::VDB
