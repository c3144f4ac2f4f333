#pragma once
// The database-stream contract: what the database read and write streams (CDBReadStream,
// CDBWriteStream) must give over any back end's binary-table peers, written once as a
// parameterised suite. It also checks the peers' own contract (Read, Rewind, GetChunk, Exists,
// DeleteRevision, DeleteAllRevisions, no reader for a triple without data).
//
// A back end's test instantiates it with a factory of its binary table:
//
//   INSTANTIATE_TEST_SUITE_P(Native, DBStreamContractTest,
//                            ::testing::Values(BinaryStoreUnderTest{"Native", &OpenNativeIn}),
//                            DBStreamContractName);
//
// and links korvan_dbstream_contract.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "streams/StreamFlags.h"
#include "support/TempDir.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"

namespace KORVAN::VFH::Test {

// A back end's binary table as the suite uses it. A transactional back end keeps one
// transaction for the writers and commits it in Commit.
class CBinaryStoreUnderTest {
 public:
  virtual ~CBinaryStoreUnderTest() = default;
  // A writer of the triple's data; what it stores is readable after the next Commit.
  virtual std::unique_ptr<VDB::CBinWritePeer> NewWritePeer(std::uint32_t fileId,
                                                           std::uint32_t streamId,
                                                           std::uint32_t revision) = 0;
  // Makes durable what the writers made since the last Commit did.
  virtual void Commit() = 0;
  // A reader of the triple's committed data, outside any transaction; null when none.
  virtual std::unique_ptr<VDB::CBinReadPeer> NewReadPeer(std::uint32_t fileId,
                                                         std::uint32_t streamId,
                                                         std::uint32_t revision) = 0;
};

// Opens a new, empty binary table of the back end with its files in `folder`, which outlives
// it.
using OpenBinaryStore =
    std::unique_ptr<CBinaryStoreUnderTest> (*)(const std::filesystem::path& folder);

struct BinaryStoreUnderTest {
  const char* name;
  OpenBinaryStore open;
  // The reason the store cannot be opened in this run (its server is missing), or null; every
  // test is then skipped with it. Null: always available.
  const char* (*unavailable)() = nullptr;
};

inline void PrintTo(const BinaryStoreUnderTest& store, std::ostream* out) { *out << store.name; }

std::string DBStreamContractName(const ::testing::TestParamInfo<BinaryStoreUnderTest>& info);

// A key triple.
struct TripleKey {
  std::uint32_t fileId;
  std::uint32_t streamId;
  std::uint32_t revision;
};

class DBStreamContractTest : public ::testing::TestWithParam<BinaryStoreUnderTest> {
 protected:
  // Defined in DBStreamContract.cpp with the tests: a binary that instantiates the suite
  // links that object, and with it every test of the suite.
  void SetUp() override;
  void TearDown() override;

  CBinaryStoreUnderTest& Store() { return *m_store; }

  // Writes the bytes as the triple's revision through a write stream with the mode, in pieces
  // of `piece` bytes, closes it and commits; the stream's digest of what it stored.
  VCM::CSHA1Hash::Digest WriteRevision(TripleKey key, StreamFlags mode, const std::string& bytes,
                                       std::uint32_t piece = 777);
  // Stores the bytes as they are (raw, not compressed).
  void StoreBytes(TripleKey key, const std::string& bytes);
  // Reads the triple's revision through a read stream with the mode, with hashing on; the
  // digest goes to `digest` when given.
  std::string ReadRevision(TripleKey key, StreamFlags mode,
                           VCM::CSHA1Hash::Digest* digest = nullptr);
  // The stored bytes, read raw.
  std::string StoredBytes(TripleKey key) { return ReadRevision(key, StreamFlag::kRawAccess); }
  bool HasRevision(TripleKey key);

 private:
  std::unique_ptr<KORVAN::Test::TempDir> m_folder;
  std::unique_ptr<CBinaryStoreUnderTest> m_store;
};

}  // namespace KORVAN::VFH::Test
