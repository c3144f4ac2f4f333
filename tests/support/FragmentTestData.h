#pragma once
// Data and checks the tests of the SQL back ends' revision-data peers share: pieces of known
// compressibility, their SHA-256 as text, and the failure an action raises.

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "vcm/CSHA256Hash.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VDB::Test {

using Bytes = std::vector<std::uint8_t>;

// A revision's key triple.
struct Triple {
  std::uint32_t file;
  std::uint32_t stream;
  std::uint32_t revision;
};

inline Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Zeros followed by random bytes, as many zeros as make snappy's form exactly as long as the
// data: once a run of zeros is long enough to be copied, each further zero lengthens the data by
// one byte and the compressed form by at most one every 64.
inline Bytes SnappyAsLongAsData() {
  const Bytes random = RandomBytes(200, 7);
  for (std::size_t zeros = 0; zeros < 64; ++zeros) {
    Bytes bytes(zeros, 0);
    bytes.insert(bytes.end(), random.begin(), random.end());
    std::string compressed;
    snappy::Compress(reinterpret_cast<const char*>(bytes.data()), bytes.size(), &compressed);
    if (compressed.size() == bytes.size()) return bytes;
  }
  ADD_FAILURE() << "no run of zeros makes the snappy form as long as the data";
  return random;
}

inline Bytes CompressibleBytes(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "line " + std::to_string(line) + " of a text that compresses well\n";
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline VCM::CSHA256Hash::Digest Sha256(const std::uint8_t* data, std::size_t size) {
  VCM::CSHA256Hash hash;
  hash.Update(data, size);
  return hash.Finish();
}

inline VCM::CSHA256Hash::Digest Sha256(const Bytes& bytes) {
  return Sha256(bytes.data(), bytes.size());
}

// The SHA-256 as 64 lower-case hexadecimal digits.
inline std::string Sha256Hex(const std::uint8_t* data, std::size_t size) {
  const auto digest = Sha256(data, size);
  return VCM::ToHexString(digest.data(), digest.size());
}

inline std::string Sha256Hex(const Bytes& bytes) { return Sha256Hex(bytes.data(), bytes.size()); }

// "fragment len hash" of a row, as the tests' rows queries answer it.
inline std::string RowText(std::uint32_t fragment, const Bytes& data, std::size_t at,
                           std::size_t size) {
  return std::to_string(fragment) + " " + std::to_string(size) + " " +
         Sha256Hex(data.data() + at, size);
}

// The table's name and the message of the database error `action` raises; "" without one.
inline std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.GetTableName() + ": " + e.GetMessage();
  } catch (const EBaseException& e) {
    return "unexpected: " + e.GetMessageText();
  }
  return "";
}

}  // namespace KORVAN::VDB::Test
