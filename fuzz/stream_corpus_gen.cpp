// Writes the seed corpora of the stream fuzz targets (db_inflate_fuzz, text_decode_fuzz):
//
//   korvan_stream_fuzz_corpus <folder>    (normally fuzz/corpus; one sub-folder per target)
//
// Compressed revisions are written with the database write stream over the in-memory binary
// peers, so the seeds hold exactly what the server stores; damaged ones are cut or extended by
// hand. Text seeds are written in each encoding the text decoder reads.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "streams/CDBWriteStream.h"
#include "support/CMemoryBinaryStore.h"

namespace KORVAN::Fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using VDB::Test::CMemoryBinaryStore;

std::filesystem::path g_root;

void Seed(const char* target, const std::string& name, std::uint8_t flags, const Bytes& ops,
          const std::string& body) {
  const auto folder = g_root / target;
  std::filesystem::create_directories(folder);
  const Bytes input =
      MakeInput(flags, ops, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
  if (!out) {
    std::fprintf(stderr, "korvan_stream_fuzz_corpus: cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

// ---- db_inflate_fuzz ----

// The stored bytes of a revision written compressed (mode 0x0042).
std::string StoredCompressed(const std::string& content) {
  CMemoryBinaryStore store;
  constexpr CMemoryBinaryStore::Key kKey{1, 1, 1};
  VFH::CDBWriteStream stream;
  if (!stream.Open(store.NewWritePeer(kKey),
                   VFH::StreamFlag::kRawAccess | VFH::StreamFlag::kCompressed))
    std::exit(1);
  stream.Write(content.data(), static_cast<std::uint32_t>(content.size()));
  stream.Close();
  const auto* stored = store.Find(kKey);
  return {stored->begin(), stored->end()};
}

std::string Lines(int count) {
  std::string text;
  for (int line = 0; line < count; ++line)
    text += "line " + std::to_string(line) + ": $Revision: " + std::to_string(line) + " $\n";
  return text;
}

void InflateSeeds() {
  constexpr const char* kTarget = "db_inflate_fuzz";
  constexpr std::uint8_t kPaged = 1;
  constexpr std::uint8_t kText = 2;
  std::mt19937 random(1);
  std::string noise(1500, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  const std::string text = StoredCompressed(Lines(120));

  Seed(kTarget, "empty-revision", 0, {}, StoredCompressed(""));
  Seed(kTarget, "text", 0, {3, 200}, text);
  Seed(kTarget, "text-paged", kPaged, {127}, text);
  Seed(kTarget, "random-stored-blocks", 0, {255}, StoredCompressed(noise));
  Seed(kTarget, "utf8-as-utf16", kText, {5},
       StoredCompressed("caf\xC3\xA9 \xE2\x82\xAC\n" + Lines(20)));
  Seed(kTarget, "cut-short", 0, {}, text.substr(0, text.size() - 5));
  Seed(kTarget, "trailing-byte", 0, {}, text + "x");
  Seed(kTarget, "not-zlib", 0, {}, "plain bytes, not a zlib stream");
}

// ---- text_decode_fuzz ----

std::string Utf16(const std::u16string& units) {
  std::string out;
  for (const char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string Utf32(const std::u32string& units) {
  std::string out;
  for (const char32_t u : units)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  return out;
}

void TextSeeds() {
  constexpr const char* kTarget = "text_decode_fuzz";
  // Ops 0 and 1 index the source and target lists of the target: UTF-8 0, UTF-16 1, UTF-32 2,
  // code page 3; sources 4 binary, 5 ISO-8859-1, 6 detect, 7 UTF-16BE, 8 UTF-32BE; target 4
  // ISO-8859-1, 5 detect. Op 2: bit 0 keywords, 1 expand, 2 CR LF, 3 detect line ends,
  // 4 forced conversion, 5 tabs.
  constexpr std::uint8_t kLenient = 1;
  constexpr std::uint8_t kLines = 2;
  constexpr std::uint8_t kValues = 4;
  constexpr std::uint8_t kCompare = 8;
  const std::string keywords =
      "a $Revision: 12 $ b $Date$\n$ID:: x  $\r\n$NoKeywords:$ $Revision$\n$unterminated";
  std::string accents;
  std::u16string pairs;
  for (int i = 0; i < 600; ++i) {
    accents += "\xC3\xA9\xE2\x82\xAC";  // é €
    pairs += u"\U0001F600x";            // a surrogate pair and a letter
  }

  Seed(kTarget, "utf8-keywords-expanded", kValues, {0, 1, 0x03, 7, 1}, keywords);
  Seed(kTarget, "utf8-keywords-collapsed", 0, {0, 0, 0x01, 2}, keywords);
  Seed(kTarget, "utf16-mark-crlf", 0, {1, 0, 0x04}, "\xFF\xFE" + Utf16(u"line\r\nnext\rlast\n"));
  Seed(kTarget, "utf32-to-utf16", 0, {2, 1, 0x00}, Utf32(U"wide \U0001F600 text\n"));
  Seed(kTarget, "latin1", 0, {5, 0, 0x00},
       "caf\xE9 \xFC"
       "ber\n");
  Seed(kTarget, "latin1-lenient-nul", kLenient, {5, 1, 0x00}, std::string("a\0b\n", 4));
  Seed(kTarget, "detect", 0, {6, 5, 0x08}, "plain text\r\nwith CR LF\r\n");
  Seed(kTarget, "invalid-utf8", 0, {0, 1, 0x00}, "ok \xC3\x28 bad \xF0\x9F\x98");
  Seed(kTarget, "lines-tabs", kLines, {0, 1, 0x21}, "a\tb\r\nc $Revision$ d\n\tlast");
  Seed(kTarget, "compare-utf8-utf16", kCompare, {0, 1, 0, 63}, accents);
  Seed(kTarget, "compare-utf16-utf32", kCompare, {1, 2, 0, 17}, Utf16(pairs));
}

}  // namespace
}  // namespace KORVAN::Fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvan_stream_fuzz_corpus <corpus folder>\n");
    return 2;
  }
  KORVAN::Fuzz::g_root = argv[1];
  KORVAN::Fuzz::InflateSeeds();
  KORVAN::Fuzz::TextSeeds();
  return 0;
}
