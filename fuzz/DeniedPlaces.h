#pragma once
// The places of connection_fuzz's repository that bob may not read or see, and the search of
// everything he is sent for what they hold.
//
// Planted (ConnectionFuzz's history; alice made them, access lists keep bob out):
//   - the folder kDeniedFolder at the top of Main, listed for alice alone: a file, a folder
//     with a file, and a change that touches only them;
//   - the stream kHiddenStream, based on Main, whose stream-level list and root folder list
//     name alice alone: a file, a folder with two files, and a change; one file's text is long
//     and repeats itself, and its token follows "QZKMAZE", so that a snappy byte field holding
//     it keeps no whole token (the server compresses file data for newer clients);
//   - alice's workspace changes there: a shelveset in the hidden stream, a current changeset
//     that is a shelveset too with an item in the denied folder, and a shelveset of Main whose
//     one item adds a file to the denied folder (its shelved content marked), each with a
//     marked name and description;
//   - project items of the hidden places: a Version whose own stream (kItemStream, a second
//     stream only alice sees) bears its name, as an item's stream does, and a Feature linked to
//     the hidden stream, both under a project everyone sees, with their history entries;
//   - an issue that everyone sees, linked to the hidden stream's change, whose history entry of
//     that change carries a marked description;
//   - the denied folder "hushfolder" of Main that connection_fuzz had from the start.
// Every name, content and description planted there is a token that starts with kMarker
// (letters and digits after it), and the contents' SHA-1 digests are searched as well (raw,
// and as hex text).
//
// A user denied a place may learn that it exists; of what it is called, holds or says he must
// learn nothing. So a token in an answer to bob is a leak, unless bob's own requests carried
// that token (the server may repeat what a client said). Tokens are searched in UTF-8 and in
// UTF-16 of either byte order, letters in either case; digests as 20 raw bytes and as 40 hex
// digits. The self-check (ConnectionFuzz's LLVMFuzzerInitialize) shows that the search finds
// each planted token and digest in what alice is sent, so that finding none in what bob is
// sent means something.
//
// Snappy byte fields (a 16-bit word with bit 15 set and the stored size in bits 0-14, then the
// compressed bytes) are searched as they were before compression: every place of an answer
// that reads as a valid field is decoded and its content searched as well.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <snappy.h>

#include "vcm/CSHA1Hash.h"

namespace KORVAN::Fuzz::Connection {

inline constexpr std::string_view kMarker = "QZKMARK";
inline constexpr char kDeniedFolder[] = "QZKMARKdenied";
inline constexpr char kHiddenStream[] = "QZKMARKstream";
inline constexpr char kItemStream[] = "QZKMARKversion";

// The planted contents (each file's text), in the order of the history.
inline constexpr std::array<std::string_view, 5> kPlantedContents = {
    "QZKMARKcontent1 in the denied folder\n",
    "QZKMARKcontent2 deeper in the denied folder\n",
    "QZKMARKcontent3 in the hidden stream\n",
    "QZKMARKcontent4 deeper in the hidden stream\n",
    "QZKMAZE is none, QZKMARKcontent5 is one; QZKMAZE is none, QZKMARKcontent5 is one; "
    "QZKMAZE is none, QZKMARKcontent5 is one; QZKMAZE is none, QZKMARKcontent5 is one\n",
};
// The content that compression keeps no whole token of (its index in kPlantedContents).
inline constexpr std::size_t kCompressedContent = 4;

// Every planted token by kind; the self-check finds each in alice's answers.
struct TPlantedToken {
  const char* Kind;
  const char* Token;
};
inline constexpr TPlantedToken kPlantedTokens[] = {
    {"folder name", "QZKMARKdenied"},
    {"file name", "QZKMARKfile1"},
    {"folder name", "QZKMARKfolder1"},
    {"file name", "QZKMARKfile2"},
    {"change comment", "QZKMARKcomment1"},
    {"stream name", "QZKMARKstream"},
    {"file name", "QZKMARKfile3"},
    {"folder name", "QZKMARKfolder2"},
    {"file name", "QZKMARKfile4"},
    {"change comment", "QZKMARKcomment2"},
    {"content", "QZKMARKcontent1"},
    {"content", "QZKMARKcontent2"},
    {"content", "QZKMARKcontent3"},
    {"content", "QZKMARKcontent4"},
    {"file name", "QZKMARKfile5"},
    {"content", "QZKMARKcontent5"},
    {"workspace change name", "QZKMARKshelf1"},
    {"workspace change description", "QZKMARKnote1"},
    {"workspace change name", "QZKMARKshelf2"},
    {"workspace change description", "QZKMARKnote2"},
    {"workspace change name", "QZKMARKshelf3"},
    {"workspace change description", "QZKMARKnote3"},
    {"shelved file name", "QZKMARKfile6"},
    {"shelved content", "QZKMARKcontent6"},
    {"project item and stream name", "QZKMARKversion"},
    {"project item description", "QZKMARKitemnote1"},
    {"project item name", "QZKMARKfeature"},
    {"project item description", "QZKMARKitemnote2"},
    {"issue history description", "QZKMARKaction1"},
};

class CMarkerSearch {
 public:
  using Bytes = std::vector<std::uint8_t>;

  CMarkerSearch() {
    for (const std::string_view content : kPlantedContents) {
      const VCM::CSHA1Hash::Digest digest = VCM::CSHA1Hash::Of(
          reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      m_digests.emplace_back(digest.begin(), digest.end());
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (const std::uint8_t byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xF];
      }
      m_hexDigests.push_back(hex);
    }
  }

  // The bytes the client sent: tokens they hold are not leaks.
  void SetInput(const std::uint8_t* data, std::size_t size) {
    m_rawInput.assign(reinterpret_cast<const char*>(data), size);
    m_input = Lowered(m_rawInput);
  }

  // The first leak in the bytes of an answer: the token or digest, described; none when clean.
  std::optional<std::string> FindLeak(const Bytes& sent) const {
    const std::string answer = Expanded(sent);
    const std::string text = Lowered(answer);
    for (const int stride : {1, 2}) {
      for (const int shift : {0, 1}) {
        if (stride == 1 && shift == 1) continue;
        if (std::optional<std::string> token = FindToken(text, stride, shift))
          return "token " + *token;
      }
    }
    for (std::size_t i = 0; i < m_digests.size(); ++i) {
      const std::string_view raw(reinterpret_cast<const char*>(m_digests[i].data()),
                                 m_digests[i].size());
      const std::string_view answerBytes(answer);
      if (answerBytes.find(raw) != std::string_view::npos &&
          m_rawInput.find(raw) == std::string::npos)
        return "the SHA-1 of planted content " + std::to_string(i + 1);
      if (text.find(m_hexDigests[i]) != std::string::npos &&
          m_input.find(m_hexDigests[i]) == std::string::npos)
        return "the hex SHA-1 of planted content " + std::to_string(i + 1);
    }
    return std::nullopt;
  }

  // Whether the answers hold the token (any of the search's forms) / the content's digest.
  bool Holds(const Bytes& answer, std::string_view token) const {
    const std::string text = Lowered(Expanded(answer));
    const std::string lowered = Lowered(token);
    if (text.find(lowered) != std::string::npos) return true;
    for (const int shift : {0, 1}) {
      std::string wide;
      for (const char c : lowered) {
        if (shift == 1) wide += '\0';
        wide += c;
        if (shift == 0) wide += '\0';
      }
      if (text.find(wide) != std::string::npos) return true;
    }
    return false;
  }
  bool HoldsDigest(const Bytes& answer, std::size_t content) const {
    const std::string_view raw(reinterpret_cast<const char*>(m_digests[content].data()),
                               m_digests[content].size());
    const std::string expanded = Expanded(answer);
    const std::string_view bytes(expanded);
    return bytes.find(raw) != std::string_view::npos ||
           Lowered(bytes).find(m_hexDigests[content]) != std::string::npos;
  }

 private:
  static std::string Lowered(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  }
  // The answer's bytes, then, each after a zero byte, the content of every place that reads as
  // a snappy byte field: a word with bit 15 set and a size that fits what follows, then that
  // many bytes of a valid block of at most 1 MB (what a message's reader accepts).
  static std::string Expanded(const Bytes& answer) {
    static constexpr std::size_t kMaxContent = std::size_t{1} << 20;
    std::string expanded(answer.begin(), answer.end());
    const auto* bytes = reinterpret_cast<const char*>(answer.data());
    for (std::size_t at = 0; at + 2 < answer.size(); ++at) {
      if ((answer[at] & 0x80) == 0) continue;
      const std::size_t size = (static_cast<std::size_t>(answer[at] & 0x7F) << 8) | answer[at + 1];
      if (size == 0 || size > answer.size() - at - 2) continue;
      const char* field = bytes + at + 2;
      std::size_t length = 0;
      if (!snappy::GetUncompressedLength(field, size, &length) || length > kMaxContent ||
          !snappy::IsValidCompressedBuffer(field, size))
        continue;
      std::string content;
      if (!snappy::Uncompress(field, size, &content)) continue;
      expanded += '\0';
      expanded += content;
    }
    return expanded;
  }
  static bool IsTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }

  // A marker token at every stride-th byte from `shift` (UTF-16 puts a zero byte beside each
  // letter): the token read on from the marker, unless the input carried it.
  std::optional<std::string> FindToken(const std::string& text, int stride, int shift) const {
    std::string marker;
    for (const char c : Lowered(kMarker)) {
      if (stride == 2 && shift == 1) marker += '\0';
      marker += c;
      if (stride == 2 && shift == 0) marker += '\0';
    }
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      // Read the token in the same form: each letter, then (UTF-16) its zero byte.
      std::string token;
      std::size_t position = at + (stride == 2 && shift == 1 ? 1 : 0);
      while (position < text.size() && IsTokenCharacter(text[position])) {
        token += text[position];
        if (stride == 2) {
          const std::size_t zero = shift == 0 ? position + 1 : position - 1;
          if (zero >= text.size() || text[zero] != '\0') break;
        }
        position += static_cast<std::size_t>(stride);
      }
      if (m_input.find(token) == std::string::npos) return token;
    }
    return std::nullopt;
  }

  std::string m_rawInput;
  std::string m_input;
  std::vector<Bytes> m_digests;
  std::vector<std::string> m_hexDigests;
};

}  // namespace KORVAN::Fuzz::Connection
