/*
 * Reads an action's new and base texts in chunks, and hashes the new text in a full pass that ends
 * with its stream rewound for the next reader.
 */
#include "serverobjects/merge/TMergeAction.h"

namespace KORVAN::VSO {

namespace {

std::uint32_t ReadChunk(VFH::CReadStream* stream, VCM::CByteBuffer& buffer) {
  // A missing stream looks like one at its end, but the buffer keeps its old bytes.
  if (!stream) return 0;
  // Emptying first lets a block that grew large go before the chunk is sized.
  buffer.SetLength(0);
  std::uint8_t* block = buffer.Resize(TMergeAction::kChunkSize, false);
  const std::uint32_t n = stream->Read(block, TMergeAction::kChunkSize);
  buffer.SetLength(n);
  return n;
}

}  // namespace

bool TMergeAction::IsPathNotice(std::int32_t type) {
  // The range test relies on the enumerators' numeric order: a type numbered between these two
  // counts as well.
  return (type >= kSourceMissing && type <= kAlreadyDeleted) || type == kBinaryBase;
}

std::uint32_t TMergeAction::ReadContentChunk(VCM::CByteBuffer& buffer) const {
  return ReadChunk(ContentStream.get(), buffer);
}

std::uint32_t TMergeAction::ReadBaseChunk(VCM::CByteBuffer& buffer) const {
  return ReadChunk(BaseStream.get(), buffer);
}

void TMergeAction::HashContentStream(VCM::CByteBuffer& buffer) {
  if (!ContentStream) return;
  ContentStream->SetHashOn(true);
  while (ReadContentChunk(buffer) != 0) {
  }
  ContentHash = ContentStream->FinishHash();
  // Hashing stops before the rewind, so the next pass is not hashed again.
  ContentStream->SetHashOn(false);
  ContentStream->Rewind();
}

}  // namespace KORVAN::VSO
