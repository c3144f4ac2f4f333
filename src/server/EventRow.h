#pragma once
// TEventRow and TEventId: the two numbers of an event of the catalogue (EventCatalogue.h).
//
//   row  0 to 1179   the table index: what ReportEvent takes and what event records store
//   id   row + 100   what the system log receives and what readers are shown
//
// Every operation that reports an event takes a TEventRow, and nothing turns into one without
// being named: not a plain number, not a TEventId (that would log the entry 100 ids higher).
// Code names rows by their constants (Event::E0151 in EventRows.h); a number becomes a row
// only where it was stored as one (TEventRow(record.MsgID)). A row still reads as its index
// wherever a number is wanted (the table, event records, lists of rows).

#include <cstdint>

namespace KORVAN::VSM {

class TEventRow {
 public:
  constexpr explicit TEventRow(std::uint32_t row) : m_row(row) {}
  constexpr std::uint32_t Index() const { return m_row; }
  // Implicit on purpose: a row is an index into the table, the other way round never is.
  constexpr operator std::uint32_t() const { return m_row; }

 private:
  std::uint32_t m_row;
};

class TEventId {
 public:
  constexpr explicit TEventId(std::uint32_t id) : m_id(id) {}
  constexpr std::uint32_t Value() const { return m_id; }
  friend constexpr bool operator==(TEventId, TEventId) = default;
  friend constexpr bool operator==(TEventId id, std::uint32_t value) { return id.m_id == value; }

 private:
  std::uint32_t m_id;
};

}  // namespace KORVAN::VSM
