/*
 * Builds a small database in memory once and hands out its bytes. The first GetNativeImage call
 * runs Build, which writes the items and revisions in one transaction, cuts both files to their
 * used pages and records what an integrity check of a reopened copy reports. CopyImage then fills
 * a caller's file system from that shared image, and OpenImage opens it. Contents come from fixed
 * formulas, so a reader can compute what it should find.
 */
#include "NativeImage.h"

#include <cstdio>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CIntegrityCheck.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "tdb/TEnvironment.h"
#include "vcm/Assert.h"
#include "vdb_native/CBinWritePeerNative.h"

namespace KORVAN::Fuzz {

namespace {

constexpr std::uint32_t kOptions = TDB::kOpenNoLog;

VCM::CRecordBuffer Buffer(const std::string& bytes) {
  VCM::CRecordBuffer buffer;
  buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

// The number of the last page of `size` bytes that holds a byte other than zero.
std::uint64_t LastUsedPage(const CMemoryFileSystem::Image& image, std::size_t size) {
  // Pages count from 1, so the result is also the number of pages to keep; 0 means all zeros. A
  // partial page at the end is not looked at.
  for (std::size_t page = image.size() / size; page > 0; --page) {
    const auto* p = image.data() + (page - 1) * size;
    for (std::size_t i = 0; i < size; ++i)
      if (p[i] != 0) return page;
  }
  return 0;
}

TNativeImage Build() {
  CMemoryFileSystem files;
  TDB::TEnvironment environment;
  environment.fileSystem = &files;
  {
    // The inner block destroys the database before the files' bytes are taken; the file system,
    // declared first, outlives it.
    TDB::CDatabase database(environment);
    VCM_ASSERT(database.Init(kImageBase, kOptions | TDB::kOpenCreate));
    auto transaction = TDB::CTransaction::Begin(database);
    TDB::CBTreeTable items(database, kItemsTable, 0);
    items.Open(transaction.get());
    for (std::uint32_t n = 0; n < kItemCount; ++n) {
      TDB::CTablePosition position(items, transaction.get());
      VCM::CRecordBuffer key = Buffer(ItemKey(n));
      items.AddRecord(&position, position.page, key, Buffer(ItemData(n)), false);
    }
    TDB::CBTreeTable revisions(database, kRevisionTable, TDB::CBTreeTable::kNoAddOperation);
    revisions.Open(transaction.get());
    std::uint32_t revision = 0;
    for (const std::uint32_t size : kRevisionSizes) {
      VDB::CBinWritePeerNative writer(revisions, *transaction, 1, 1, revision++);
      std::string bytes(size, '\0');
      for (std::uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + size) % 26);
      // Revision 0 has size 0: nothing is written, but Finish still runs for it.
      if (size != 0) writer.Write(bytes.data(), size);
      writer.Finish();
    }
    transaction->Commit();
  }
  TNativeImage image;
  image.data = files.Bytes(kImageDataFile);
  image.binary = files.Bytes(kImageBinaryFile);
  image.dataPages = static_cast<std::uint32_t>(LastUsedPage(image.data, 4096));
  image.binaryPages = LastUsedPage(image.binary, 512);
  // Only the pages in use: the rest of the grown files is zeros the engine may extend again.
  image.data.resize(std::size_t{image.dataPages} * 4096);
  image.binary.resize(image.binaryPages * 512);
  // The check runs on a copy opened through OpenImage, as the targets do, so its count is
  // comparable with theirs and the image stays untouched.
  CMemoryFileSystem copy;
  copy.Bytes(kImageDataFile) = image.data;
  copy.Bytes(kImageBinaryFile) = image.binary;
  std::unique_ptr<TDB::CDatabase> database = OpenImage(copy);
  VCM_ASSERT(database != nullptr);
  TDB::CIntegrityCheck check;
  check.SetOutputMode(2);
  image.checkErrors = check.Run(*database);
  return image;
}

}  // namespace

std::string ItemKey(std::uint32_t n) {
  char key[16];
  // Zero padding keeps byte order equal to numeric order up to 9999.
  std::snprintf(key, sizeof key, "item%04u", n);
  return key;
}

std::string ItemData(std::uint32_t n) {
  // Item 9 gets 1500 + 27 = 1527 bytes, item 5 gets 20 + 185 % 180 = 25; the short ones stay
  // within 20 to 199.
  const std::size_t size = n % 10 == 9 ? 1500 + n * 3 : 20 + (n * 37) % 180;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + (n + i) % 26);
  return data;
}

const TNativeImage& GetNativeImage() {
  static const TNativeImage image = Build();
  return image;
}

void CopyImage(CMemoryFileSystem& files) {
  const TNativeImage& image = GetNativeImage();
  files.Bytes(kImageDataFile) = image.data;
  files.Bytes(kImageBinaryFile) = image.binary;
}

std::unique_ptr<TDB::CDatabase> OpenImage(CMemoryFileSystem& files) {
  TDB::TEnvironment environment;
  // The database works on the caller's file system, which must outlive it.
  environment.fileSystem = &files;
  auto database = std::make_unique<TDB::CDatabase>(environment);
  if (!database->Init(kImageBase, kOptions)) return nullptr;
  return database;
}

}  // namespace KORVAN::Fuzz
