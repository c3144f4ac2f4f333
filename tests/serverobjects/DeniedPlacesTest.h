#pragma once
// A built repository (SQLite and native) with places bob may not read or see, driven through
// the connection as a client drives it, alice's session and bob's side by side:
//   - "vault" in Main: a folder listed for alice alone (key.txt, inner/deep.txt); "vault-work"
//     touches it alone, "mixed-work" touches it and open/o.txt;
//   - "Shadow": a stream based on Main whose stream-level list and root folder list name alice
//     alone; "shadow-work" adds shade.txt there;
//   - Dev, based on Main, whose "dev-work" is linked (a cross-reference) to "shadow-work", which
//     is linked to "mixed-work" in turn.
// Every name, text and description planted there holds "vault", "Shadow" or "shad"; bob must
// never be sent any of them, alice must be (the tests show both sides).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "support/CFrameReader.h"
#include "support/CRequestBody.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CDirectoryData.h"

namespace KORVAN::VSO::Test {

inline const char* const kDeniedPlacesHistory =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z start\n"
    "  add open/o.txt \"open one\\n\"\n"
    "  add vault/key.txt \"vault key one\\n\"\n"
    "  add vault/inner/deep.txt \"vault deep one\\n\"\n"
    "end\n"
    "stream Dev base Main\n"
    "change Main alice 2024-01-02T00:00:00Z vault-work\n"
    "  edit vault/key.txt \"vault key two\\n\"\n"
    "  add vault/inner/more.txt \"vault more\\n\"\n"
    "end\n"
    "change Main alice 2024-01-03T00:00:00Z mixed-work\n"
    "  edit open/o.txt \"open two\\n\"\n"
    "  edit vault/key.txt \"vault key three\\n\"\n"
    "end\n"
    "stream Shadow base Main\n"
    "change Shadow alice 2024-01-04T00:00:00Z shadow-work\n"
    "  add shade.txt \"shade one\\n\"\n"
    "end\n"
    "change Dev alice 2024-01-05T00:00:00Z dev-work\n"
    "  add dev.txt \"dev one\\n\"\n"
    "end\n";

using KORVAN::Test::CRequestBody;

// Requests and messages of the quick merge target (the view's request 64) and of the
// server-side merge target (request 73) that the tests of both share.
inline constexpr std::uint16_t kQuickSetup = 0;
inline constexpr std::uint16_t kQuickFinish = 1;
inline constexpr std::uint16_t kQuickEndFailed = 0;
inline constexpr std::uint16_t kSlowInit = 0;
inline constexpr std::uint16_t kSlowAborted = 0;

class DeniedPlacesTest : public BuiltRepositoryTest {
 protected:
  static constexpr std::uint32_t kAll = 0xFFFFFFFF;

  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Plant();
  }
  // The repository as built and planted again (what a session wrote is gone), with a new
  // connection and view; `more` is history after the planted one.
  void Restart(const std::string& more = "") {
    CloseDataFolder();
    std::filesystem::remove_all(m_temp.Path() / "built");
    Plant(more);
  }
  void Plant(const std::string& more = "") {
    Build(kDeniedPlacesHistory + more);
    for (const auto& user : m_model.GetUsers()) {
      if (user.Name == "alice") m_alice = user.UserID;
      if (user.Name == "bob") m_bob = user.UserID;
    }
    m_main = Stream("Main").ID;
    m_dev = Stream("Dev").ID;
    m_shadow = Stream("Shadow").ID;
    for (const auto& [key, revision] : m_model.GetFolderRevisions()) {
      VCM::CDirectoryData listing = revision.SubFolders;
      std::uint32_t id = 0;
      if (listing.Find("vault", id)) m_vault = id;
    }
    ASSERT_NE(m_vault, 0u);
    Add(m_repository->GetFolderPermissionsTable(),
        FolderPermissions(m_main, m_vault, {m_alice}, {kAll}));
    Add(m_repository->GetFolderPermissionsTable(),
        FolderPermissions(m_shadow, 0xFFFFFFFF, {m_alice}, {kAll}));
    Add(m_repository->GetFolderPermissionsTable(),
        FolderPermissions(m_shadow, Stream("Shadow").RootFolderID, {m_alice}, {kAll}));
    AddXRef("dev-work", "shadow-work", 1);
    AddXRef("shadow-work", "mixed-work", 1);
    m_repository->ClearStreamCache();
    Hello(2019, 1);
  }

  // The client's hello of that version; the session's user stays.
  void Hello(std::uint16_t major, std::uint8_t minor) {
    const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
    Request(7, HelloBody(major, minor, 0, IdentityOf(9)));
    m_connection->GetUserContext().GetRecord().ID = user;
    Output();
  }
  // The session goes on as the user (alice or bob).
  void As(std::uint32_t user) { m_connection->GetUserContext().GetRecord().ID = user; }

  // One request as the client sends it, and every frame the connection wrote until it had no
  // more work for its idle target (the output read and compacted as the socket would take it).
  std::vector<KORVAN::Test::TFrame> Ask(std::uint16_t target, std::uint16_t code,
                                        const Bytes& body = {}) {
    Request(code, body, target);
    std::vector<KORVAN::Test::TFrame> frames = Take();
    for (int round = 0; round < 10000 && m_connection->GetIdleTarget() != nullptr; ++round) {
      m_connection->ServeIdleTarget();
      for (KORVAN::Test::TFrame& frame : Take()) frames.push_back(std::move(frame));
    }
    return frames;
  }
  std::vector<KORVAN::Test::TFrame> Take() {
    std::vector<KORVAN::Test::TFrame> frames = Output();
    m_connection->GetOutputQueue().Compact();
    return frames;
  }
  // A request of the view that makes a target ({0, u16 id}); the frames until the reply go
  // into `frames` when given.
  std::uint16_t Open(std::uint16_t code, const Bytes& body = {},
                     std::vector<KORVAN::Test::TFrame>* frames = nullptr) {
    const std::vector<KORVAN::Test::TFrame> answer = Ask(m_view->GetTargetId(), code, body);
    if (frames != nullptr) *frames = answer;
    for (const KORVAN::Test::TFrame& frame : answer) {
      if (frame.Target != m_view->GetTargetId() || frame.Message != (code | 0x8000)) continue;
      VCM::CBuffer reply = frame.AsBuffer();
      EXPECT_EQ(reply.ReadUInt8(), 0) << "request " << code;
      return reply.ReadUInt16();
    }
    ADD_FAILURE() << "no reply to request " << code;
    return 0;
  }

  // Whether any frame holds the text (names, paths and texts travel as UTF-8).
  static bool Shows(const std::vector<KORVAN::Test::TFrame>& frames, std::string_view text) {
    for (const KORVAN::Test::TFrame& frame : frames) {
      const std::string_view bytes(reinterpret_cast<const char*>(frame.Bytes.data()),
                                   frame.Bytes.size());
      if (bytes.find(text) != std::string_view::npos) return true;
    }
    return false;
  }
  // Whether the frames show anything of the denied places: "vault" is in the folder's name,
  // its files' texts and its change's description; "Shadow" is the stream's name (also in the
  // description of the change that made it), "shad" starts its change's description and its
  // file's name and text ("shadow-work", "shade.txt").
  static bool ShowsDenied(const std::vector<KORVAN::Test::TFrame>& frames) {
    return Shows(frames, "vault") || Shows(frames, "Shadow") || Shows(frames, "shad");
  }
  // The first byte of the target's one reply to the request with the code (0xFF without it).
  static std::uint8_t ReplyOf(const std::vector<KORVAN::Test::TFrame>& frames,
                              std::uint16_t target, std::uint16_t code) {
    const std::vector<KORVAN::Test::TFrame> replies = FramesOf(frames, target, code | 0x8000);
    EXPECT_EQ(replies.size(), 1u) << "request " << code;
    return replies.empty() ? 0xFF : replies[0].Body().at(0);
  }
  // The messages a target sent, in order.
  static std::vector<std::uint16_t> MessagesOf(const std::vector<KORVAN::Test::TFrame>& frames,
                                               std::uint16_t target) {
    std::vector<std::uint16_t> messages;
    for (const KORVAN::Test::TFrame& frame : frames)
      if (frame.Target == target) messages.push_back(frame.Message);
    return messages;
  }
  // The frames a target sent with the message id.
  static std::vector<KORVAN::Test::TFrame> FramesOf(const std::vector<KORVAN::Test::TFrame>& frames,
                                                    std::uint16_t target, std::uint16_t message) {
    std::vector<KORVAN::Test::TFrame> found;
    for (const KORVAN::Test::TFrame& frame : frames)
      if (frame.Target == target && frame.Message == message) found.push_back(frame);
    return found;
  }

  std::uint32_t m_alice = 0;
  std::uint32_t m_bob = 0;
  std::uint32_t m_main = 0;
  std::uint32_t m_dev = 0;
  std::uint32_t m_shadow = 0;
  std::uint32_t m_vault = 0;
};

}  // namespace KORVAN::VSO::Test
