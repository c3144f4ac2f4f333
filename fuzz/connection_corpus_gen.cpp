// Writes the seed corpus of connection_fuzz: well-formed request sequences of a client session,
// one seed per kind of work a client does through its repository view and the targets it
// makes, in the input layout of ConnectionFuzz.h:
//
//   korvan_connection_fuzz_corpus <folder>    (normally fuzz/corpus; writes connection_fuzz/)
//
// The ids below are those of the repository connection_fuzz builds (its history script): the
// streams Main and Dev, the files in the order the script adds them, the folders in the order
// they are made, changes by RefNo, the issue type, states, actions and issues it adds.
// Most seeds come as alice's (who holds the administration policies) and as bob's (whom access
// lists keep out of hushfolder and the marked places of DeniedPlaces.h), so that both the work
// and its refusals start covered; the marked places' seeds name them by ids only, so that every
// planted token bob could be sent counts in the search. The seeds of the project items and the
// workspace work around the marked places come as carol's too (a fresh server's default
// policies).

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ConnectionFuzz.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/TIdentity.h"
#include "vcm/TIntegration.h"

namespace KORVAN::Fuzz::Connection {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The ids are plain 32-bit numbers and their ranges overlap: 2 is the stream kDev, the file kPlan,
// the folder kHushFolder and the issue kIssue2. The compiler can't tell a file id passed where a
// stream id belongs, and the seed would still be written, so take the constant of the right kind
// for each field.
constexpr std::uint32_t kMain = 1;
constexpr std::uint32_t kDev = 2;
constexpr std::uint32_t kAlice = 3;
constexpr std::uint32_t kBob = 4;
constexpr std::uint32_t kReadme = 1;
constexpr std::uint32_t kPlan = 2;
constexpr std::uint32_t kDeep = 3;
constexpr std::uint32_t kDevText = 5;
constexpr std::uint32_t kHushFolder = 2;
constexpr std::uint32_t kIssueType = 1;
constexpr std::uint32_t kOpenState = 1;
constexpr std::uint32_t kCreateAction = 1;
constexpr std::uint32_t kIssue1 = 1;
constexpr std::uint32_t kIssue2 = 2;
// All 32 bits set. In the access lists it stands beside a user id as the rights given to that
// user; bob's entry in the second list of access-lists has the value 2 instead, a single bit.
constexpr std::uint32_t kAllRights = 0xFFFFFFFF;
// The marked places (DeniedPlaces.h): the stream bob may not see, the denied folder of Main,
// the four planted files, and the change of each place.
constexpr std::uint32_t kHidden = 3;
constexpr std::uint32_t kDeniedFolder = 6;
// The order carries meaning: the first two files are read through Main and the last two through
// the hidden stream, and other seeds pick entries by index. A new file has to go into the half of
// its stream, and the loop in marked-places-reads that splits the array at 2 and stops at 4 has to
// follow.
constexpr std::uint32_t kPlanted[] = {6, 7, 8, 9};
constexpr char kDeniedChange[] = "Alpha/7";
constexpr char kHiddenChange[] = "Alpha/9";
// The same change as kHiddenChange, for requests that take a change as a number instead of as
// text. The two must be altered together. The denied change has no such constant; requests that
// need its number write a plain 7.
constexpr std::uint32_t kHiddenChangeNumber = 9;
// alice's workspace changes there: her shelveset in the hidden stream, her current changeset
// (a shelveset too) with an item in the denied folder; and her client identity.
constexpr std::uint32_t kHiddenShelveset = 1;
constexpr std::uint32_t kDeniedWork = 2;
// Her shelveset of Main that adds a file to the denied folder.
constexpr std::uint32_t kDeniedShelveset = 3;
// The second stream bob may not see, owned by the marked Version item; the project items (the
// project everyone sees, the Version, the Feature linked to the hidden stream); the issue linked
// to the hidden stream's change.
constexpr std::uint32_t kItemStream = 4;
constexpr std::uint32_t kProjectItem = 1;
constexpr std::uint32_t kVersionItem = 2;
constexpr std::uint32_t kFeatureItem = 3;
constexpr std::uint32_t kLinkedIssue = 3;
// The issue's history entry of no change (the first is that of the hidden change).
constexpr std::uint32_t kUnlinkedIssueEntry = 2;

// Each value is stored as a 32-bit property, whatever its size, so {{0, 10}} becomes property 0
// with the 32-bit value 10. A query that needs a property of another width has to fill its
// CPropertyList itself, as merged-issues-of-hidden does for a 16-bit one.
VCM::CPropertyList PropertiesOf(
    std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> items) {
  VCM::CPropertyList list;
  for (const auto& [id, value] : items) list.SetUInt32(id, value);
  return list;
}

// Set by main, with the folder already created, before the first seed is written; Write only joins
// names to it.
std::filesystem::path g_folder;
// Counts files, not calls of Seed: one call adds two, or three when carol's copy is asked for.
int g_written = 0;

// Writes one input as one file and ends the program on failure, so a run that can't write stops at
// the first bad file instead of leaving a silently thinner corpus. An existing file of that name
// is replaced, which makes reruns repeatable but also means that two seeds with the same name
// would leave just the later one.
void Write(const std::string& name, const CInputWriter& input) {
  std::ofstream out(g_folder / name, std::ios::binary | std::ios::trunc);
  // The bytes go out as they are, without a header or a length; together with the binary mode this
  // keeps line feeds inside the input from being translated on platforms that do so.
  out.write(reinterpret_cast<const char*>(input.Bytes().data()),
            static_cast<std::streamsize>(input.Bytes().size()));
  // A stream that failed to open stays in the failed state and ignores the write, so this one
  // check also catches a folder that is missing or not writable.
  if (!out) {
    std::fprintf(stderr, "korvan_connection_fuzz_corpus: cannot write %s\n",
                 (g_folder / name).c_str());
    std::exit(1);
  }
  ++g_written;
}

// The seed as alice's and as bob's, and with `carol` as carol's too (ConnectionFuzz.h).
void Seed(const std::string& name, const std::function<void(CInputWriter&)>& requests,
          std::uint8_t flags = 0, bool carol = false) {
  // alice is the user without a flag, hence the 0; bob and carol each have their own. With flags 0
  // and carol true, the name "x" gives x-alice, x-bob and x-carol, which differ in the flags given
  // to the writer while their requests are the same.
  for (const std::uint8_t user : {std::uint8_t{0}, kFlagUserBob, kFlagUserCarol}) {
    if (user == kFlagUserCarol && !carol) continue;
    CInputWriter input(static_cast<std::uint8_t>(flags | user));
    // The callback runs once per user, each time on a new writer. It must therefore append the
    // same requests on each call and keep no state between calls, or the users' files would no
    // longer describe the same work.
    requests(input);
    Write(name + (user == 0 ? "-alice" : user == kFlagUserBob ? "-bob" : "-carol"), input);
  }
}

// Short names for the first argument of Request. Request codes belong to their target: 16 sent to
// kView carries a body with a change number, while 16 sent to kServer in server-lists has no body
// and is followed by a query to a made target.
constexpr std::uint8_t kView = kTargetView;
constexpr std::uint8_t kServer = kTargetConnection;
// Addresses a target that an earlier request made. The seeds count on Made() being the latest one:
// in merge-paths, view request 74 is followed by a Made() query for Main, then 75 by a Made()
// query for Dev. Putting another target-making request between such a pair would send the query to
// the wrong target.
std::uint8_t Made(std::uint8_t k = 0) { return CInputWriter::Made(k); }

// ---- the repository view's lists and reads ----

void ViewReads() {
  // These view requests don't use a target made by one another, so they can be reordered or
  // extended freely. Several name hushfolder or a path below it, which is where bob's copy meets
  // refusals.
  Seed("view-lists", [](CInputWriter& in) {
    in.Request(kView, 0)
        .Request(kView, 15, CBody().U32(kMain).Properties(PropertiesOf({{0, 10}})))
        .Request(kView, 16, CBody().U32(3).U32(0))
        .Request(kView, 17, CBody().Text("Alpha/5").Properties())
        .Request(kView, 56, CBody().U32(kMain).Properties())
        .Request(kView, 22, CBody().U32(kMain).Path("").U8(0).U8(1))
        .Request(kView, 22, CBody().U32(kMain).Path("hushfolder").U8(0).U8(1))
        .Request(kView, 66, CBody().U32(kMain).U32(3))
        .Request(kView, 69, CBody().U32(kMain).Path("hushfolder/innerhush"))
        .Request(kView, 52, CBody().U32(2))
        .Request(kView, 37, CBody().Integration(kMain, kPlan, 1, 2))
        .Request(kView, 44, CBody().U16(13).U32(kMain))
        .Request(kView, 45, CBody().U16(2).U32(kMain))
        .Request(kView, 46, CBody().U16(1).U32(kDev));
  });
  // Request 23 names a file by path and 24 by id, and both are aimed at files in hushfolder as
  // well as outside it. Together they cover the access check on each way of naming a file, in Main
  // and in Dev.
  Seed("file-reads", [](CInputWriter& in) {
    in.Request(kView, 23, CBody().U32(kMain).Path("hushfolder/plan.txt").U32(0))
        .Request(kView, 23, CBody().U32(kDev).Path("readme.txt").U32(1))
        .Request(kView, 24, CBody().U32(kMain).U32(kDeep).U32(0).U8(0))
        .Request(kView, 24, CBody().U32(kDev).U32(kPlan).U32(1).U8(1))
        .Request(kView, 24, CBody().U32(kDev).U32(kDevText).U32(0).U8(0))
        .Request(kView, 18, CBody().U32(kMain).U32(kPlan).U8(1))
        .Request(kView, 19, CBody().U32(kDev).Path("hushfolder/plan.txt"))
        .Request(kView, 70, CBody().U32(kMain).U32(kPlan).U32(0))
        .Request(Made(), 0, CBody().Properties());
  });
  // Both annotations go to one made target: the second asks for another file and stream without a
  // new view request 63, so the seed also covers what the target keeps from the first.
  Seed("annotate", [](CInputWriter& in) {
    in.Request(kView, 63)
        .Request(Made(), 0, CBody().U32(kPlan).U32(kMain).U32(2).U8(1).U8(0).U8(0))
        .Request(Made(), 0, CBody().U32(kReadme).U32(kDev).U32(0).U8(1).U8(1).U8(1));
  });
  Seed("file-hashes-and-search", [](CInputWriter& in) {
    // Each view request 68 makes a target of its own, so the second listing doesn't continue the
    // first. It starts anew for Dev, with a folder and a change named, where the first gave folder
    // 0 and an empty text.
    in.Request(kView, 68)
        .Request(Made(), 0, CBody().U32(kMain).U32(0).Text(""))
        .Request(Made(), 1)
        .Request(kView, 68)
        .Request(Made(), 0, CBody().U32(kDev).U32(kHushFolder).Text("Alpha/3"))
        .Request(kView, 86)
        .Request(Made(), 0, CBody().U32(kMain).Path("").Text("SECRET").Text(".*").U32(1))
        .Request(Made(), 1)
        .Request(Made(), 1)
        .Request(Made(), 2);
  });
  Seed("sync-proxy", [](CInputWriter& in) {
    // In each file request the path and the id at the end name the same file: plan.txt goes with
    // kPlan, readme.txt with kReadme and deepfile.txt with kDeep. Keep them matched here; a
    // deliberate mismatch of path and id is the business of workspace-work-of-others.
    in.Request(kView, 72, CBody().U32(kMain))
        .Request(Made(), 1, CBody().U32(7).Path("hushfolder/plan.txt").U32(2).U32(kPlan))
        .Request(Made(), 2, CBody().U32(8).Path("readme.txt").U32(1).U32(kReadme))
        .Request(Made(), 4, CBody().U32(3))
        .Request(Made(), 1,
                 CBody().U32(9).Path("hushfolder/innerhush/deepfile.txt").U32(1).U32(kDeep))
        .Request(Made(), 0);
  });
  Seed("workspace-items", [](CInputWriter& in) {
    in.Request(kView, 41, CBody().U32(1).U32(1).U8(0))
        .Request(kView, 61, CBody().U32(1).U32(1).U8(1))
        .Request(kView, 38, CBody().U32(kMain).Properties())
        .Request(kView, 58, CBody().U32(kMain).Properties())
        .Request(kView, 40, CBody().U32(1).Properties())
        .Request(kView, 57, CBody().U32(1).Properties())
        .Request(kView, 60, CBody().U32(1).Properties());
  });
}

// ---- access lists, settings and administration of the view ----

void ViewAdministration() {
  Seed("access-lists", [](CInputWriter& in) {
    // An access list is written as a count followed by that many pairs of user id and rights. The
    // first request has count 1 and bob's pair; the second has count 2, then alice with kAllRights
    // and bob with 2. When a pair is added or removed, the count before it must change too, or the
    // fields after it are read at the wrong place.
    in.Request(kView, 25,
               CBody()
                   .U32(kMain)
                   .U32(kPlan)
                   .Path("hushfolder/plan.txt")
                   .U32(1)
                   .U32(kBob)
                   .U32(kAllRights))
        .Request(kView, 26,
                 CBody()
                     .U32(kMain)
                     .U32(0)
                     .Path("hushfolder")
                     .U32(2)
                     .U32(kAlice)
                     .U32(kAllRights)
                     .U32(kBob)
                     .U32(2))
        .Request(kView, 27, CBody().U32(kDev).U32(1).U32(0).U32(kAllRights))
        .Request(kView, 43, CBody().U32(kMain).U32(1).U32(0).U32(kAllRights))
        .Request(kView, 85)
        .Request(Made(), 0, CBody().Properties(PropertiesOf({{1, kMain}})));
  });
  Seed("settings", [](CInputWriter& in) {
    in.Request(kView, 28, CBody().Text("R-$n").U8(1))
        .Request(kView, 79, CBody().U32(kMain).Path("docs"))
        .Request(kView, 81)
        .Request(kView, 87)
        .Request(kView, 77, CBody().Text("Beta"));
  });
  Seed("repositories", [](CInputWriter& in) {
    // Creating a repository is a request to the server connection, not to the view. Near its end
    // the body has the same list shape as access-lists: the count 1, then the pair of 0 and
    // kAllRights.
    in.Request(kServer, 5,
               CBody()
                   .Text("Gamma")
                   .Text("Trunk")
                   .U8(0)
                   .U8(0)
                   .U8(0)
                   .Text("")
                   .U32(1)
                   .U32(0)
                   .U32(kAllRights)
                   .U32(0))
        .Request(kServer, 4, CBody().U32(2).Text("Gamma"))
        .Request(kServer, 6, CBody().U32(2).Text("Gamma"));
  });
}

// ---- submit, update and the workspace's server copy ----

void Submits() {
  Seed("submit", [](CInputWriter& in) {
    // A whole submit on one target. Request 0 gives the description, stream and issue, and 11
    // closes the sequence. In between, a file travels in three steps: 1 describes the new file, 2
    // carries its data and 3 ends it with the hash; 5, 6 and 7 do the same for an edited file,
    // except that 7 has no body. The text given to HashOf and to Chunk must stay identical, or the
    // seed would announce a hash that its own data doesn't have.
    in.Request(kView, 21)
        .Request(Made(), 0,
                 CBody()
                     .Text("fuzz change")
                     .U32(kMain)
                     .U32(0)
                     .Text("")
                     .Path("")
                     .U16(1)
                     .U32(kIssue1)
                     .U32(kCreateAction)
                     .U32(0)
                     .Text("t1")
                     .Text("t2")
                     .Text("BUG-1")
                     .U32(kIssueType)
                     .U32(kOpenState)
                     .U32(kAlice)
                     .Properties()
                     .Time()
                     .Text("client")
                     .Sha(3)
                     .U32(0))
        .Request(Made(), 1,
                 CBody()
                     .U32(11)
                     .Path("hushfolder/new.txt")
                     .HashOf("new text\n")
                     .Time()
                     .Text("text/plain")
                     .NoIntegrations()
                     .U8(0))
        .Request(Made(), 2, CBody().Chunk("new text\n"))
        .Request(Made(), 3, CBody().HashOf("new text\n"))
        .Request(Made(), 4, CBody().U32(12).Path("newfolder").U8(0))
        .Request(Made(), 5,
                 CBody()
                     .U32(2)
                     .Path("hushfolder/plan.txt")
                     .Path("hushfolder/plan.txt")
                     .HashOf("SECRET PLAN three\n")
                     .Time()
                     .Text("text/plain")
                     .Integration(kDev, kPlan, 1, 1)
                     .U8(0)
                     .U8(0)
                     .U8(0))
        .Request(Made(), 6, CBody().Chunk("SECRET PLAN three\n"))
        .Request(Made(), 7)
        .Request(Made(), 8,
                 CBody().U32(1).Path("hushfolder/innerhush/deepfile.txt").NoIntegrations())
        .Request(Made(), 9, CBody().Path("hushfolder/innerhush"))
        .Request(Made(), 10, CBody().U8(1))
        .Request(Made(), 11);
  });
  Seed("submit-copy-folders", [](CInputWriter& in) {
    // Uses the same kind of target as the submit seed, but request 12 stands alone: it carries the
    // description, the source folder by id and path, and the destination stream and path in one
    // body, with no request 0 before it.
    in.Request(kView, 21).Request(Made(), 12,
                                  CBody()
                                      .Text("copy")
                                      .U32(kMain)
                                      .U32(kHushFolder)
                                      .Path("hushfolder")
                                      .U32(kDev)
                                      .Path("copied")
                                      .U8(1)
                                      .Text("")
                                      .U32(0));
  });
  Seed("update", [](CInputWriter& in) {
    // Request 20 opens the update and names the stream once; the later requests leave it out and
    // refer to folders and files by id or path. This seed ends with request 2 and update-dev with
    // request 1, so both codes are covered as the last step.
    in.Request(kView, 20, CBody().U32(0).U32(kMain).Sha(5).U32(0))
        .Request(Made(), 0, CBody().Path("").U8(1).U32(2).U32(0))
        .Request(Made(), 3, CBody().U32(kHushFolder))
        .Request(Made(), 4, CBody().U32(kPlan))
        .Request(Made(), 5, CBody().Path("hushfolder"))
        .Request(Made(), 6, CBody().U32(kDeep).U32(1).U32(2).U8(1).U8(1))
        .Request(Made(), 7)
        .Request(Made(), 2);
  });
  Seed("update-dev", [](CInputWriter& in) {
    // The bodies are shorter than in the update seed: request 20 stops after the hash and request
    // 0 has one number at the end instead of two. This covers bodies whose last field is left out.
    in.Request(kView, 20, CBody().U32(0).U32(kDev).Sha(6))
        .Request(Made(), 0, CBody().Path("hushfolder").U8(0).U32(0))
        .Request(Made(), 1);
  });
  // The workspace's server copy: a begun sync with a changeset, an item and its data, the lock
  // download, notices, shelvesets and their unshelve.
  Seed("change-item-sync", [](CInputWriter& in) {
    // The text "shelf" ties the steps together: request 1 introduces the changeset under this
    // name, and requests 2, 6, 11 and 9 refer to it by the same text. A change to the name has to
    // be made in all of them. The data of the item follows the pattern of a submit: 6 announces
    // it, 7 carries it and 8 ends it.
    in.Request(kView, 55)
        .Request(Made(), 13, CBody().U32(kMain).Sha(1).Sha(2).Path("").U8(0))
        .Request(Made(), 1, CBody().Text("shelf").Text("shelved work").U8(1))
        .Request(Made(), 2,
                 CBody()
                     .Text("shelf")
                     .U32(1)
                     .U8(1)
                     .U16(2)
                     .U32(1)
                     .U32(kPlan)
                     .U32(kHushFolder)
                     .Path("hushfolder/plan.txt")
                     .Path("hushfolder/plan.txt")
                     .Text("text/plain")
                     .U32(2))
        .Request(Made(), 6, CBody().U32(2).U8(0).Text("shelf").U32(1))
        .Request(Made(), 7, CBody().Chunk("SECRET PLAN shelved\n"))
        .Request(Made(), 8)
        .Request(Made(), 11, CBody().Text("shelf").U32(1))
        .Request(Made(), 3)
        .Request(Made(), 4, CBody().U32(kMain).Sha(2).U32(0).U32(0).U32(100).U32(0).U8(1))
        .Request(Made(), 14, CBody().U32(kMain).U32(0).Sha(1).Sha(2))
        .Request(Made(), 16, CBody().U32(kMain).Sha(1).Sha(2))
        .Request(Made(), 15)
        .Request(Made(), 9, CBody().Text("shelf").U8(0))
        .Request(Made(), 5, CBody().U32(1))
        .Request(Made(), 10, CBody().U32(1))
        .Request(Made(), 12, CBody().U32(1))
        .Request(kView, 62)
        .Request(Made(), 0, CBody().U32(1))
        .Request(Made(), 3, CBody().U32(1))
        .Request(Made(), 2);
  });
}

// ---- merges ----

void Merges() {
  Seed("merge", [](CInputWriter& in) {
    // The merge target is opened for Dev, and request 3 then names Main as the other stream. The
    // requests after it refer to files, issues and changes without repeating the streams, so these
    // two have to come first.
    in.Request(kView, 36, CBody().U32(9).U32(kDev))
        .Request(Made(), 3, CBody().U32(kMain))
        .Request(Made(), 4, CBody().Path("").Path("").U32(0).U8(0))
        .Request(Made(), 11, CBody().U32(0))
        .Request(Made(), 12, CBody().U32(kPlan).Integration(kMain, kPlan, 1, 2))
        .Request(Made(), 14, CBody().U32(kIssue1))
        .Request(Made(), 10, CBody().Text("Alpha/5"))
        .Request(Made(), 7)
        .Request(Made(), 0)
        .Request(Made(), 15, CBody().U32(kMain))
        .Request(Made(), 2);
  });
  Seed("quick-merge", [](CInputWriter& in) {
    in.Request(kView, 64)
        .Request(Made(), 0, CBody().U32(kMain).Text("Alpha/5").U32(kDev).Text("quick").U16(0))
        .Request(Made(), 1)
        .Request(Made(), 2);
  });
  Seed("slow-merge", [](CInputWriter& in) {
    // Requests 4, 5 and 6 send one merged file: 4 picks it, 5 carries the data and 6 the hash. As
    // in the submit seed, the text of 5 and 6 has to stay the same.
    in.Request(kView, 73)
        .Request(Made(), 11, CBody().Text("Alpha/3"))
        .Request(Made(), 0, CBody().Text("").U32(kMain).Text("Alpha/5").U32(kDev).U8(0).U8(1))
        .Request(Made(), 1, CBody().Text("slow merge"))
        .Request(Made(), 4, CBody().U32(0))
        .Request(Made(), 5, CBody().Chunk("SECRET PLAN merged\n"))
        .Request(Made(), 6, CBody().HashOf("SECRET PLAN merged\n"))
        .Request(Made(), 7, CBody().U32(1))
        .Request(Made(), 3, CBody().U32(2))
        .Request(Made(), 2)
        .Request(Made(), 10);
  });
  Seed("rollback", [](CInputWriter& in) {
    // Uses the same view request as slow-merge. What makes it a roll back is that the stream at
    // both ends is Main and that the first of the two flag bytes is 1, where a merge into Dev has
    // 0.
    in.Request(kView, 73)
        .Request(Made(), 0, CBody().U32(kMain).Text("Alpha/5").U32(kMain).U8(1).U8(1))
        .Request(Made(), 1, CBody().Text("roll back"))
        .Request(Made(), 7, CBody().U32(0))
        .Request(Made(), 2);
  });
  Seed("merge-paths", [](CInputWriter& in) {
    // The two queries have the same form but go to different targets, since view request 75 makes
    // a new one before the second Made().
    in.Request(kView, 74)
        .Request(Made(), 0, CBody().Properties(PropertiesOf({{1, kMain}})))
        .Request(kView, 75)
        .Request(Made(), 0, CBody().Properties(PropertiesOf({{1, kDev}})));
  });
}

// ---- shared folders, streams and project items ----

void Structure() {
  Seed("shared-folders", [](CInputWriter& in) {
    // Request 5 stands first so that, when it is accepted, the query for Dev after it has a shared
    // folder to find; the requests that alter shares come after the query.
    in.Request(kView, 71)
        .Request(Made(), 5, CBody().U32(kDev).Path("shared").U32(kMain).Path("hushfolder"))
        .Request(Made(), 0, CBody().Properties(PropertiesOf({{5, kDev}})))
        .Request(Made(), 8, CBody().U32(kDev))
        .Request(Made(), 7, CBody().U32(1).U8(1).U32(kMain).Path("docs"))
        .Request(Made(), 6, CBody().U32(1).U8(1).U8(0));
  });
  Seed("streams", [](CInputWriter& in) {
    // Dev is named by its id throughout, so giving it the name Dev2 in request 3 doesn't keep
    // request 2 from reaching it afterwards.
    in.Request(kView, 0)
        .Request(Made(), 0)
        .Request(
            Made(), 1,
            CBody().U8(0).U32(0).U32(kMain).U32(0).Text("Feature").Text("desc").U32(0).U32(0).U8(1))
        .Request(Made(), 5, CBody().U32(kDev).Text("the dev line").U32(0).U32(0))
        .Request(Made(), 8, CBody().U32(kDev).U8(1))
        .Request(Made(), 3, CBody().U32(kDev).U32(0).Text("Dev2"))
        .Request(Made(), 2, CBody().U32(kDev))
        .Request(Made(), 4, CBody().U32(kHushFolder));
  });
  Seed("project-items", [](CInputWriter& in) {
    // View requests 76, 78 and 80 each make a target that is queried at once. 82, 83 and 84 carry
    // their whole question in their own body and have no request to a made target after them.
    in.Request(kView, 76)
        .Request(Made(), 0, CBody().Properties(PropertiesOf({{1, 1}})))
        .Request(Made(), 9, CBody().U32(1))
        .Request(Made(), 10, CBody().U32(kMain))
        .Request(kView, 78)
        .Request(Made(), 0, CBody().Properties())
        .Request(kView, 80)
        .Request(Made(), 0, CBody().Properties())
        .Request(kView, 82, CBody().U32(0).Properties())
        .Request(kView, 83, CBody().U32(1).U8(5).Properties())
        .Request(kView, 84, CBody().Path("Main/hushfolder"));
  });
}

// ---- issues ----

void Issues() {
  Seed("issues", [](CInputWriter& in) {
    // The issue target made here serves the requests up to the next view request. The view
    // requests that follow put their question in their own bodies, apart from one more request 3
    // to the then latest target.
    in.Request(kView, 2, CBody().U32(kIssue1))
        .Request(Made(), 2,
                 CBody()
                     .U32(0)
                     .U32(kIssueType)
                     .U32(kOpenState)
                     .U32(kAlice)
                     .Properties()
                     .U32(kCreateAction)
                     .U32(3)
                     .Text("made by fuzz")
                     .Text("2024-01-01"))
        .Request(Made(), 1,
                 CBody()
                     .U32(kIssue1)
                     .U32(kIssueType)
                     .U32(kOpenState)
                     .U32(kAlice)
                     .Properties(PropertiesOf({{6, 12}})))
        .Request(Made(), 4, CBody().U32(kIssue1).U32(1).U32(kIssue2))
        .Request(Made(), 5, CBody().U32(kIssue1).U32(1).U32(kIssue2))
        .Request(Made(), 0, CBody().U32(kIssue2))
        .Request(kView, 1, CBody().Text("").Properties(PropertiesOf({{0, 5}})).U8(0).U8(1))
        .Request(kView, 42, CBody().Text("issue").U8(0).U32(1).U32(kIssueType))
        .Request(kView, 50, CBody().U32(0).Properties(PropertiesOf({{2, kMain}})))
        .Request(kView, 51, CBody().Text("").Properties().U8(0).U8(1).U8(0).U8(1))
        .Request(Made(), 3)
        .Request(kView, 54, CBody().Text("BUG-2"))
        .Request(kView, 65, CBody().U32(kIssue1).U8(1))
        .Request(kView, 67, CBody().U32(kIssue2));
  });
  Seed("issue-history-views", [](CInputWriter& in) {
    // Request 3 takes the number of a history entry and the change to link it with, as text. It is
    // the same request that issue-entry-linked-to-hidden-change sends with the hidden change.
    in.Request(kView, 10)
        .Request(Made(), 0, CBody().U32(kIssue1))
        .Request(Made(), 1, CBody().U32(3))
        .Request(Made(), 3, CBody().U32(1).Text("Alpha/3"))
        .Request(kView, 11)
        .Request(Made(), 0, CBody().Properties())
        .Request(kView, 12)
        .Request(Made(), 0, CBody().Properties());
  });
  Seed("issue-files", [](CInputWriter& in) {
    // The attached file is sent like a file of a submit: 5 names it, 6 carries the data and 7,
    // without a body, ends it. Request 6 is therefore only of use between the other two.
    in.Request(kView, 53, CBody().U8(0))
        .Request(Made(), 1, CBody().U32(0).U32(kIssue1).Text("log.txt").Text("log.txt"))
        .Request(Made(), 0, CBody().Properties(PropertiesOf({{1, kIssue1}})))
        .Request(Made(), 5, CBody().U32(1))
        .Request(Made(), 6, CBody().Chunk("attached text\n"))
        .Request(Made(), 7)
        .Request(Made(), 8, CBody().U32(1));
  });
  Seed("issue-schema", [](CInputWriter& in) {
    // Seven view requests, codes 3 to 9, each followed at once by an empty query to the target it
    // makes, which gives 14 requests in one input. The pair is one chained statement, so both
    // belong to the loop without braces.
    for (std::uint16_t code = 3; code <= 9; ++code)
      in.Request(kView, code).Request(Made(), 0, CBody().Properties());
  });
}

// ---- the marked places: what bob may not see, reached by ids and references only ----

void MarkedPlaces() {
  Seed("marked-places-reads", [](CInputWriter& in) {
    // Main is asked beside the hidden stream because it holds a denied folder: there the answer
    // has to be filtered for bob, while for the hidden stream the whole request is what he may not
    // have.
    for (const std::uint32_t stream : {kMain, kHidden})
      in.Request(kView, 22, CBody().U32(stream).Path("").U8(0).U8(1))
          .Request(kView, 15, CBody().U32(stream).Properties(PropertiesOf({{1, 3}})));
    // Reads each planted file through the stream that holds it: i = 0 and 1 ask for files 6 and 7
    // in Main, i = 2 and 3 for files 8 and 9 in the hidden stream.
    for (int i = 0; i < 4; ++i)
      in.Request(kView, 24, CBody().U32(i < 2 ? kMain : kHidden).U32(kPlanted[i]).U32(1).U8(0));
    in.Request(kView, 15, CBody().U32(0).Properties())
        .Request(kView, 16, CBody().U32(7).U32(0))
        .Request(kView, 16, CBody().U32(0).U32(0).Text(kHiddenChange))
        .Request(kView, 17, CBody().Text(kDeniedChange).Properties())
        .Request(kView, 52, CBody().U32(7))
        .Request(kView, 69, CBody().U32(kMain).Path(""))
        .Request(kView, 18, CBody().U32(kHidden).U32(kPlanted[2]).U8(1))
        .Request(kView, 70, CBody().U32(kMain).U32(kReadme).U32(6))
        .Request(Made(), 0, CBody().Properties());
  });
  Seed("marked-places-update", [](CInputWriter& in) {
    // A new update is opened for each stream, so Made() means that stream's update. The folder and
    // file ids belong to Main; in the second pass they are asked for through the hidden stream's
    // update, which covers an id that comes from another stream.
    for (const std::uint32_t stream : {kMain, kHidden})
      in.Request(kView, 20, CBody().U32(0).U32(stream).Sha(8).U32(0))
          .Request(Made(), 0, CBody().Path("").U8(1).U32(0).U32(0))
          .Request(Made(), 3, CBody().U32(kDeniedFolder))
          .Request(Made(), 4, CBody().U32(kPlanted[0]))
          .Request(Made(), 2);
  });
  Seed("marked-places-export", [](CInputWriter& in) {
    // The masks complement each other: 0xFFEFFFFF has all bits but 0x00100000, and 0x1000C0 has
    // that bit with 0x80 and 0x40. The second export also gets the properties 100 and 101 with two
    // stream ids, so it runs on a target of its own instead of reusing the first.
    in.Request(kView, 48)
        .Request(Made(), 0, CBody().Text("").U32(0).U32(0xFFEFFFFF).Properties())
        .Request(Made(), 1)
        .Request(kView, 48)
        .Request(Made(), 0,
                 CBody().Text("").U32(0).U32(0x1000C0).Properties(
                     PropertiesOf({{100, kDev}, {101, kHidden}})))
        .Request(Made(), 1);
  });
  Seed("marked-places-merges", [](CInputWriter& in) {
    // Tries each way of merging with a marked change as the source: the merge target, quick merge,
    // slow merge and roll back. Each attempt starts with its own view request, so a refused one
    // leaves no half-open target for the next. The last two have the same stream at both ends and
    // a first flag byte of 1, the form of the rollback seed.
    in.Request(kView, 36, CBody().U32(1).U32(kDev))
        .Request(Made(), 3, CBody().U32(kMain))
        .Request(Made(), 4, CBody().Path("").Path("").U32(0).U8(1))
        .Request(Made(), 7)
        .Request(Made(), 0)
        .Request(Made(), 15, CBody().U32(kMain))
        .Request(Made(), 2)
        .Request(kView, 64)
        .Request(Made(), 0, CBody().U32(kMain).Text(kDeniedChange).U32(kDev).Text("q").U16(0))
        .Request(Made(), 1)
        .Request(kView, 64)
        .Request(Made(), 0, CBody().U32(kHidden).Text(kHiddenChange).U32(kMain).Text("q").U16(0))
        .Request(kView, 73)
        .Request(Made(), 0, CBody().U32(kMain).Text(kDeniedChange).U32(kDev).U8(0).U8(0))
        .Request(Made(), 1, CBody().Text("slow"))
        .Request(Made(), 2)
        .Request(kView, 73)
        .Request(Made(), 0, CBody().U32(kMain).Text(kDeniedChange).U32(kMain).U8(1).U8(0))
        .Request(kView, 73)
        .Request(Made(), 0, CBody().U32(kHidden).Text(kHiddenChange).U32(kHidden).U8(1).U8(0));
  });
}

// ---- project items and workspace changes around the marked places ----

// A project item as a client of 2019.1 writes it (format level 4).
CBody ItemBody(std::uint32_t id, std::uint32_t stream, std::uint32_t parent, const std::string& name,
               std::uint8_t type, std::uint32_t project, std::uint8_t state = 0) {
  // The fields are written in the order they are read, without names, so none may be moved,
  // dropped or changed in width. The arguments fill just id, stream, parent, name, type, project
  // and state; the rest is constant. An add passes id 0, and an edit passes the item's id together
  // with its other values, since the body describes the whole item and not just what changed.
  CBody body;
  body.U32(id).U32(stream).U32(0).U8(0).U32(parent).Text(name).Text("").U8(type);
  body.U32(project).U32(0).U8(1).U32(0).U8(0).U8(3).U8(state).U32(0);
  body.Text("").Time().U32(0).U32(0).U32(0).U32(0).U32(0).Text("");
  return body;
}

// alice's client identity: the bytes of her hello.
VCM::TIdentity AliceClient() {
  std::uint8_t bytes[VCM::TIdentity::kLength];
  // Gives 'a', 'b', 'c' and so on: byte 0 is 97, byte 1 is 98. The bytes have to equal those that
  // the fuzz target uses for alice, or the requests carrying this identity would name a client
  // without any work.
  for (std::uint8_t i = 0; i < VCM::TIdentity::kLength; ++i)
    bytes[i] = static_cast<std::uint8_t>('a' + i);
  return VCM::TIdentity(bytes);
}

void ProjectItemsAndWorkspaces() {
  // Values of the type byte in ItemBody, not item ids. kVersion is 1 as a type, while the planted
  // Version item has the id kVersionItem, which is 2.
  constexpr std::uint8_t kProject = 0;
  constexpr std::uint8_t kVersion = 1;
  // The hidden stream through the project item target: its timeline, items and changes; an
  // item linked to it, renamed, re-linked, closed, consolidated and moved (items 4, 5, 6 are
  // the project and the versions the adds make when they are kept; 1 to 3 are planted).
  Seed(
      "project-items-of-the-hidden-stream",
      [](CInputWriter& in) {
        // The ids 4, 5 and 6 hold only if the three adds are kept in this order: Apollo becomes 4,
        // and Veiled and Open, which name 4 as parent and project, become 5 and 6. An add put
        // before or between them shifts the numbers in the requests below. Item 5 is first renamed
        // and then sent again under its old name with state 1. The closing queries ask for it by
        // id in property 12, after the changes, to cover what is still told about it.
        in.Request(kView, 76)
            .Request(Made(), 0, CBody().Properties(ItemQuery(8, {{5, kHidden}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(6, {{5, kHidden}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(6, {{5, kHidden}, {16, 1}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(2, {{13, kHiddenChangeNumber}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(4, {})))
            .Request(Made(), 10, CBody().U32(kHidden))
            .Request(Made(), 1, ItemBody(0, 0, 0, "Apollo", kProject, 0))
            .Request(Made(), 1, ItemBody(0, kHidden, 4, "Veiled", kVersion, 4))
            .Request(Made(), 1, ItemBody(0, kDev, 4, "Open", kVersion, 4))
            .Request(Made(), 3, ItemBody(5, kHidden, 4, "Renamed", kVersion, 4))
            .Request(Made(), 3, ItemBody(6, kDev, 4, "Renamed", kVersion, 4))
            .Request(Made(), 3, ItemBody(5, kHidden, 4, "Veiled", kVersion, 4, 1))
            .Request(Made(), 12, CBody().U32(4))
            .Request(Made(), 5, CBody().U32(5).U32(6))
            .Request(Made(), 6, CBody().U32(5))
            .Request(Made(), 11, CBody().U32(5))
            .Request(Made(), 0, CBody().Properties(ItemQuery(14, {{12, 5}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(11, {{12, 5}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(6, {{12, 5}, {16, 1}})));
      },
      0, true);
  // alice's workspace changes: listed, their items, and the maintenance requests of the sync
  // target on them (delete, detach, delete the current changeset, her finished reviews, a
  // reset); then a sync whose item names a file of hushfolder by the id of readme.txt, and an
  // unshelve of her hidden shelveset.
  Seed(
      "workspace-work-of-others",
      [](CInputWriter& in) {
        // The listing requests come first, while the work is still as it was planted. The requests
        // that alter it follow, some before request 13 begins a sync and request 10 on kDeniedWork
        // after it, so the same changeset is tried both outside and inside a sync. The two
        // identities stand in the fields where change-item-sync puts Sha(1) and Sha(2), which name
        // a client other than alice's.
        in.Request(kView, 58, CBody().U32(0).Properties())
            .Request(kView, 58, CBody().U32(kMain).Properties())
            .Request(kView, 56, CBody().U32(kMain).Properties())
            .Request(kView, 60, CBody().U32(kHiddenShelveset).Properties())
            .Request(kView, 57, CBody().U32(kDeniedWork).Properties())
            .Request(kView, 55)
            .Request(Made(), 14,
                     CBody().U32(kHidden).U32(0).Identity(AliceClient()).Identity(AliceClient()))
            .Request(Made(), 10, CBody().U32(kHiddenShelveset))
            .Request(Made(), 12, CBody().U32(kDeniedWork))
            .Request(Made(), 5, CBody().U32(kDeniedWork))
            .Request(Made(), 16,
                     CBody().U32(kHidden).Identity(AliceClient()).Identity(AliceClient()))
            .Request(Made(), 15)
            .Request(Made(), 13, CBody().U32(kMain).Sha(1).Sha(2).Path("").U8(0))
            .Request(Made(), 10, CBody().U32(kDeniedWork))
            .Request(Made(), 2,
                     CBody()
                         .Text("borrowed")
                         .U32(1)
                         .U8(0)
                         .U16(1)
                         .U32(1)
                         .U32(kReadme)
                         .U32(kHushFolder)
                         .Path("hushfolder/plan.txt")
                         .Path("hushfolder/innerhush/moved.txt")
                         .Text("text/plain")
                         .U32(1))
            .Request(Made(), 3)
            .Request(kView, 62)
            .Request(Made(), 0, CBody().U32(kHiddenShelveset))
            .Request(Made(), 2);
      },
      0, true);
}

// ---- the planted items, shelvesets and issues, each fault of their kind in a few requests ----

// Each seed asks one thing of the marked places by their ids (other users' items, shelvesets,
// changes and streams): what a user kept out of them may try, and the search must catch if the
// answer tells him anything.
void ItemsShelvesetsAndIssuesOfOthers() {
  Seed(
      "hidden-version-by-id",
      [](CInputWriter& in) {
        // The Version is asked for by its own id in property 12, not through its stream in
        // property 5, so a check made only on the stream filter wouldn't cover this request.
        in.Request(kView, 76).Request(
            Made(), 0, CBody().Properties(ItemQuery(6, {{12, kVersionItem}, {16, 1}})));
      },
      0, true);
  Seed(
      "items-of-change-0",
      [](CInputWriter& in) {
        // Property 13 holds a change number, 9 in the longer project item seed. The 0 here is its
        // edge case: a filter that is present but names none of the planted changes.
        in.Request(kView, 76).Request(Made(), 0, CBody().Properties(ItemQuery(2, {{13, 0}})));
      },
      0, true);
  Seed(
      "hidden-item-history",
      [](CInputWriter& in) {
        // Asks for the Feature's history by its id and then without any filter, so that both the
        // direct question and the plain list are covered by one target.
        in.Request(kView, 78)
            .Request(Made(), 0, CBody().Properties(ItemQuery(6, {{12, kFeatureItem}})))
            .Request(Made(), 0, CBody().Properties(ItemQuery(0, {})));
      },
      0, true);
  Seed(
      "hidden-items-exported",
      [](CInputWriter& in) {
        // Repeats the first half of marked-places-export as a seed of its own, which is shorter
        // for the search to vary and also comes as carol's.
        in.Request(kView, 48)
            .Request(Made(), 0, CBody().Text("").U32(0).U32(0xFFEFFFFF).Properties())
            .Request(Made(), 1);
      },
      0, true);
  Seed(
      "unshelve-in-denied-folder",
      [](CInputWriter& in) { in.Request(kView, 62).Request(Made(), 0, CBody().U32(kDeniedWork)); },
      0, true);
  Seed(
      "unshelve-add-to-denied-folder",
      [](CInputWriter& in) {
        in.Request(kView, 62).Request(Made(), 0, CBody().U32(kDeniedShelveset));
      },
      0, true);
  Seed(
      "latest-change-of-hidden",
      [](CInputWriter& in) {
        // The second question has the other hidden stream, 4, and the change number 8, one below
        // the hidden change.
        in.Request(kView, 66, CBody().U32(kHidden).U32(kHiddenChangeNumber))
            .Request(kView, 66, CBody().U32(kItemStream).U32(kHiddenChangeNumber - 1));
      },
      0, true);
  Seed(
      "merged-issues-of-hidden",
      [](CInputWriter& in) {
        // Kind 1: the issues merged into the stream.
        VCM::CPropertyList query;
        // Property 1 has to be 16 bits wide here, so the list is filled by hand; PropertiesOf
        // would store a 32-bit value.
        query.SetUInt16(1, 1);
        query.SetUInt32(2, kHidden);
        in.Request(kView, 50, CBody().U32(0).Properties(query));
      },
      0, true);
  Seed(
      "exclude-in-denied-folder",
      [](CInputWriter& in) {
        // Names a path below hushfolder in full. The next seed reaches the same folder by a
        // wildcard, where no part of the text is the folder's whole name and a plain comparison of
        // paths finds nothing.
        in.Request(kView, 79, CBody().U32(kMain).Path("hushfolder/new.txt"));
      },
      0, true);
  Seed(
      "exclude-pattern-over-denied-folder",
      [](CInputWriter& in) { in.Request(kView, 79, CBody().U32(kMain).Path("hush*")); }, 0, true);
  Seed(
      "link-hidden-change-to-item",
      [](CInputWriter& in) {
        // The item is the project that everyone sees, so the change is the one part of the request
        // that a user may be refused for.
        in.Request(kView, 76).Request(Made(), 8,
                                      CBody().U32(kProjectItem).U32(kHiddenChangeNumber));
      },
      0, true);
  Seed(
      "issue-history-of-hidden-change",
      [](CInputWriter& in) {
        // Asks from both ends: first for the history entries of the hidden change, then for the
        // history of the issue linked to it, whose answer could name the change as well.
        in.Request(kView, 10)
            .Request(Made(), 1, CBody().U32(kHiddenChangeNumber))
            .Request(Made(), 0, CBody().U32(kLinkedIssue));
      },
      0, true);
  Seed(
      "issue-action-on-hidden-change",
      [](CInputWriter& in) {
        // The body has the form of request 2 in the issues seed. There the id is 0 and the change
        // is 3; here it is an existing issue, and the hidden change stands in the place of the 3.
        in.Request(kView, 2, CBody().U32(kIssue1))
            .Request(Made(), 2,
                     CBody()
                         .U32(kIssue1)
                         .U32(kIssueType)
                         .U32(kOpenState)
                         .U32(kAlice)
                         .Properties()
                         .U32(kCreateAction)
                         .U32(kHiddenChangeNumber)
                         .Text("fixed there")
                         .Text(""));
      },
      0, true);
  Seed(
      "rewrite-hidden-change-description",
      [](CInputWriter& in) {
        // The target comes from a change list of Main, yet the first rewrite names change 9 of the
        // hidden stream. This covers a check made when the target is opened but not again for the
        // change itself. The second names 7, the number of kDeniedChange.
        in.Request(kView, 15, CBody().U32(kMain).Properties())
            .Request(Made(), 1, CBody().U32(kHiddenChangeNumber).Text("rewritten"))
            .Request(Made(), 1, CBody().U32(7).Text("rewritten"));
      },
      0, true);
  Seed(
      "issue-entry-linked-to-hidden-change",
      [](CInputWriter& in) {
        // Takes the entry that has no change yet and links it to the hidden one, so a refusal
        // can't be put down to a link that was there before.
        in.Request(kView, 10).Request(Made(), 3,
                                      CBody().U32(kUnlinkedIssueEntry).Text(kHiddenChange));
      },
      0, true);
}

// ---- the server's administration and reports ----

void Administration() {
  Seed("server-lists", [](CInputWriter& in) {
    // Six lists, each made by a server request and queried at once, which gives 12 requests before
    // the ones below. The query has to follow its own list directly, because Made() moves on with
    // the next one.
    for (std::uint16_t code : {1, 3, 16, 17, 29, 31})
      in.Request(kServer, code).Request(Made(), 0, CBody().Properties());
    in.Request(kServer, 33, CBody().U32(1).U32(0).U32(kAllRights))
        .Request(kServer, 34, CBody().U32(1).U32(0).U32(kAllRights))
        .Request(kServer, 38)
        .Request(kServer, 39)
        .Request(kServer, 41)
        .Request(kServer, 42)
        .Request(kServer, 14)
        .Request(kServer, 15)
        .Request(kServer, 32, CBody().U32(1).U32(1).U32(kMain).U32(3))
        .Request(kServer, 35, CBody().Text("done").U16(0).U8(1).U8(0));
  });
  // The user and group lists of the logon: the two targets made before the view.
  Seed("users", [](CInputWriter& in) {
    // Made(1) and Made(0) are the user and group targets just as long as no later target exists. A
    // request that makes one, put before these lines, would shift both.
    in.Request(Made(1), 0, CBody().Properties())
        .Request(Made(1), 3,
                 CBody()
                     .U32(kBob)
                     .Text("bob")
                     .Text("")
                     .Text("bob@example.org")
                     .U8(1)
                     .Text("new password")
                     .Text("")
                     .Text("")
                     .U16(0)
                     .U8(0)
                     .U8(0))
        .Request(Made(1), 8, CBody().Text("fuzz password").Text("other").Text(""))
        .Request(Made(1), 6, CBody().U32(kBob).U32(1))
        .Request(Made(0), 0, CBody().Properties());
  });
  Seed("reports", [](CInputWriter& in) {
    in.Request(kView, 47)
        .Request(Made(), 0, CBody().Properties())
        .Request(Made(), 5)
        .Request(Made(), 6, CBody().U32(0))
        .Request(Made(), 8, CBody().U32(1).U8(1).U8(0).Text("report").Text("").U8(0))
        .Request(Made(), 9, CBody().U32(1).U32(10).U8(0))
        .Request(Made(), 10, CBody().Text("<xsl/>"))
        .Request(Made(), 11)
        .Request(kView, 49)
        .Request(Made(), 0, CBody().Properties());
  });
  Seed("xml-export", [](CInputWriter& in) {
    // Sets all the bits of the mask in a single export, with a schema name given;
    // marked-places-export splits the bits over two exports and leaves the name empty.
    in.Request(kView, 48)
        .Request(Made(), 0, CBody().Text("schema.xsd").U32(0).U32(0xFFFFFFFF).Properties())
        .Request(Made(), 1);
  });
}

}  // namespace
}  // namespace KORVAN::Fuzz::Connection

int main(int argc, char** argv) {
  using namespace KORVAN::Fuzz::Connection;
  // A wrong call returns 2, while a file that can't be written ends the program with 1, so a build
  // script can tell the two apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvan_connection_fuzz_corpus <corpus folder>\n");
    return 2;
  }
  g_folder = std::filesystem::path(argv[1]) / "connection_fuzz";
  // Creates missing parent folders too and accepts a folder that already exists. Nothing is
  // cleared: after a seed is renamed or removed, its old files stay in the corpus until they are
  // deleted by hand.
  std::filesystem::create_directories(g_folder);
  // The order of these calls has no effect on the result, since each seed is a complete input in
  // its own files. A new group has to be called here, or its seeds are never written.
  ViewReads();
  ViewAdministration();
  Submits();
  Merges();
  Structure();
  Issues();
  Administration();
  MarkedPlaces();
  ProjectItemsAndWorkspaces();
  ItemsShelvesetsAndIssuesOfOthers();
  // An old client's session (fields of newer clients absent).
  Seed(
      "old-client",
      [](CInputWriter& in) {
        // Compared with the update seed, request 20 ends after the stream, without the hash and
        // the number behind it, and request 0 has one number at the end instead of two. The flag
        // and the shorter bodies belong together: the flag makes the session an old client's, and
        // the bodies are what such a client sends.
        in.Request(kView, 23, CBody().U32(kMain).Path("hushfolder/plan.txt").U32(0))
            .Request(kView, 20, CBody().U32(0).U32(kMain))
            .Request(Made(), 0, CBody().Path("").U8(1).U32(0));
      },
      kFlagOldClient);
  // The number is that of the files. At present 35 calls of Seed write two files and 17 write
  // three, so a complete run reports 121; a new seed raises this by 2, or by 3 with carol.
  std::printf("korvan_connection_fuzz_corpus: %d seeds in %s\n", g_written, g_folder.c_str());
  return 0;
}
