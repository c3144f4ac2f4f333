#pragma once
// CDirectoryDataCmn: the serialised bytes of a folder listing, and the interface through which
// the record and message codecs read and write them. CDirectoryData and CDirectoryData2 derive
// from it (through CDirectoryListing) and keep the bytes and a name-sorted entry array in step.

#include <cstdint>
#include <vector>

namespace KORVAN::VCM {

class CDirectoryDataCmn {
 public:
  virtual ~CDirectoryDataCmn() = default;

  // Replaces the serialised bytes by a copy.
  virtual void SetData(const void* bytes, std::uint32_t n);
  // The serialised bytes, rebuilt first when the entries were changed.
  virtual const std::uint8_t* GetData() = 0;
  virtual std::uint32_t GetLength() = 0;

 protected:
  static constexpr std::size_t kInitialCapacity = 64;

  CDirectoryDataCmn() { m_bytes.reserve(kInitialCapacity); }
  // Copies start empty; the derived assignment brings the content.
  CDirectoryDataCmn(const CDirectoryDataCmn&) : CDirectoryDataCmn() {}
  CDirectoryDataCmn& operator=(const CDirectoryDataCmn&) { return *this; }

  const std::uint8_t* Bytes() const;
  std::uint32_t ByteCount() const { return static_cast<std::uint32_t>(m_bytes.size()); }

  std::vector<std::uint8_t> m_bytes;
};

}  // namespace KORVAN::VCM
