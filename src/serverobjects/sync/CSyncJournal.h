#pragma once
// CSyncJournal: the reports of one open change item sync (its change, item, shelve and file
// data requests), kept from the client's begin until the finalise applies them all in one short
// transaction. So no transaction, and no record the database locks for one, waits for the
// client between its requests: a client that stops in the middle of a sync delays nobody.
//
// The requests are kept as they came, header and fields, one record each, in a file of the
// process's own: made with mode 0600 in a private folder and taken out of the folder at once,
// it lives as long as the journal's two descriptors (one appends, one reads back), so nothing of
// it is left behind when the sync, the connection or the process ends, however it ends.
//
// Record:
//   OFFSET SIZE DESCRIPTION
//      0     4  n, the length of the request message, header included, big-endian
//      4     n  the request message: its 8-byte header, then its fields
//
// States: empty --Append--> holding records --Replay--> (unchanged) --Clear--> empty.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VSO {

class CSyncJournal {
 public:
  // The size of a record's length field.
  static constexpr std::uint32_t kLengthSize = 4;

  // A journal in a file of its own made in the folder; null when the file cannot be made.
  static std::unique_ptr<CSyncJournal> Create(const std::string& folder);
  ~CSyncJournal();
  CSyncJournal(const CSyncJournal&) = delete;
  CSyncJournal& operator=(const CSyncJournal&) = delete;

  // Keeps the message whole. VFH::EWriteException when the file does not take it (the disk
  // is full); the journal is then to be dropped.
  void Append(const VCM::CBuffer& message);
  // Hands every kept message to `apply` in the order they came, each as a buffer read from
  // its first field. VFH::EReadException when the file does not give back what was written.
  void Replay(const std::function<void(VCM::CBuffer& message)>& apply);
  // Forgets every kept message.
  void Clear();
  std::uint32_t GetCount() const { return m_count; }

 private:
  CSyncJournal(int writer, int reader, std::string name);

  int m_writer;
  int m_reader;
  // The name the file had, for the texts of failures.
  std::string m_name;
  std::uint32_t m_count = 0;
};

}  // namespace KORVAN::VSO
