/*
 * Keeps a sequence of messages in a temporary file as length-prefixed records and reads them back
 * in order. The file is opened twice, so appending moves only the writer's position and replaying
 * only the reader's. The record count in memory, not the end of the file, decides how far Replay
 * reads, and the records stay in place until Clear.
 */
#include "serverobjects/sync/CSyncJournal.h"

#include <array>
#include <optional>

#include "platform/File.h"
#include "platform/System.h"
#include "streams/StreamExceptions.h"
#include "vcm/CBuffer.h"
#include "vcm/MessageHeader.h"
#include "vcm/SystemUtils.h"

namespace KORVAN::VSO {

namespace {

// The highest byte goes first: n = 300 is shifted by 24, 16, 8 and 0 and gives 0, 0, 1, 44.
void PutLength(std::array<std::uint8_t, CSyncJournal::kLengthSize>& field, std::uint32_t n) {
  for (std::uint32_t i = 0; i < CSyncJournal::kLengthSize; ++i)
    field[i] = static_cast<std::uint8_t>(n >> (8 * (CSyncJournal::kLengthSize - 1 - i)));
}

std::uint32_t GetLength(const std::array<std::uint8_t, CSyncJournal::kLengthSize>& field) {
  std::uint32_t n = 0;
  // The shift binds tighter than the or, so 0, 0, 1, 44 ends as 1 << 8 | 44 = 300.
  for (const std::uint8_t byte : field) n = n << 8 | byte;
  return n;
}

}  // namespace

std::unique_ptr<CSyncJournal> CSyncJournal::Create(const std::string& folder) {
  if (folder.empty()) return nullptr;
  const std::optional<std::string> name = Platform::CreateFileFromTemplate(folder + "/syncXXXXXX");
  if (!name) return nullptr;
  const int writer = Platform::OpenFileForWriting(*name);
  // Both descriptors have to be opened while the name still exists.
  const int reader = writer < 0 ? -1 : Platform::OpenFileForReading(*name);
  // Out of the folder at once: the descriptors keep the file for as long as the journal lives.
  const bool removed = Platform::RemoveFile(*name);
  // A file that could not be removed is refused too, since it would outlive the journal.
  if (writer < 0 || reader < 0 || !removed) {
    if (writer >= 0) Platform::CloseFile(writer);
    if (reader >= 0) Platform::CloseFile(reader);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<CSyncJournal>(new CSyncJournal(writer, reader, *name));
}

CSyncJournal::CSyncJournal(int writer, int reader, std::string name)
    : m_writer(writer), m_reader(reader), m_name(std::move(name)) {}

CSyncJournal::~CSyncJournal() {
  Platform::CloseFile(m_writer);
  Platform::CloseFile(m_reader);
}

void CSyncJournal::Append(const VCM::CBuffer& message) {
  const auto length = static_cast<std::uint32_t>(message.GetLength());
  std::array<std::uint8_t, kLengthSize> field;
  PutLength(field, length);
  if (!Platform::WriteFile(m_writer, field.data(), field.size()) ||
      !Platform::WriteFile(m_writer, message.GetData(), length))
    throw VFH::EWriteException(m_name, VCM::GetLastErrorText());
  // Counted only after both writes: Replay does not reach a record cut short, but its bytes stay
  // in the file and a later record would land behind them.
  ++m_count;
}

void CSyncJournal::Replay(const std::function<void(VCM::CBuffer& message)>& apply) {
  if (!Platform::SeekFileToStart(m_reader))
    throw VFH::EReadException(m_name, VCM::GetLastErrorText());
  for (std::uint32_t record = 0; record < m_count; ++record) {
    std::array<std::uint8_t, kLengthSize> field;
    const std::optional<std::size_t> got = Platform::ReadFile(m_reader, field.data(), field.size());
    // An empty optional and a short read both differ from the size, so one test covers both.
    if (got != field.size()) throw VFH::EReadException(m_name, VCM::GetLastErrorText());
    const std::uint32_t length = GetLength(field);
    // Only whole messages were written: anything else is not this journal's file.
    if (length < static_cast<std::uint32_t>(VCM::MessageHeader::kSize) ||
        length > static_cast<std::uint32_t>(VCM::CBuffer::kMaxCapacity))
      throw VFH::EReadException(m_name);
    VCM::CBuffer message;
    std::uint8_t* bytes = message.Allocate(static_cast<std::int32_t>(length));
    if (Platform::ReadFile(m_reader, bytes, length) != length)
      throw VFH::EReadException(m_name, VCM::GetLastErrorText());
    // An exception from apply leaves Replay with the count unchanged.
    apply(message);
  }
}

void CSyncJournal::Clear() {
  // Truncation cuts at the writer's position, so the seek comes first. The reader needs no reset,
  // as Replay seeks by itself.
  if (!Platform::SeekFileToStart(m_writer) || !Platform::TruncateFileAtPosition(m_writer))
    throw VFH::EWriteException(m_name, VCM::GetLastErrorText());
  m_count = 0;
}

}  // namespace KORVAN::VSO
