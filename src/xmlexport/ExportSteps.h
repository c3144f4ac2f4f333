#pragma once
// The step numbers of the repository XML export shared between its writers: where each writer's
// range starts and the steps one writer hands back to another. The document's element tree is
// written in this order:
//
//   steps      writer                 writes
//     0        CKorvanGenerator       root start, Repositories start
//     1-17     CReposGenerator        Repository, its Name, and its lists (below)
//    18-31     CIssueTypeGenerator    one IssueType with its issues
//    34-55     CStreamGenerator       one Stream with its changesets and revisions
//    56-83     CProjectGenerator      one Project with its tree
//    84-103    CRootGenerator         Events, Policysets, Policies, Users, Groups
//   104        CKorvanGenerator       root end
//   105        the export has ended
//
// Inside Repository the lists come in the order Projects (15, 16), IssueTypes (2, 3), Streams
// (4, 5), Files (6, 7), Folders (8, 9), FileTypes (10, 11), Clients (12, 13), IssueView (14),
// so that every kind of record referenced by id is written after the parts that refer to it.

#include <cstdint>

namespace KORVAN::VSX::Step {

inline constexpr std::int32_t kRoot = 0;
inline constexpr std::int32_t kRepository = 1;
inline constexpr std::int32_t kIssueTypes = 2;
inline constexpr std::int32_t kNextIssueType = 3;
inline constexpr std::int32_t kStreams = 4;
inline constexpr std::int32_t kNextStream = 5;
inline constexpr std::int32_t kFiles = 6;
inline constexpr std::int32_t kReposEnd = 17;
inline constexpr std::int32_t kProjects = 15;
inline constexpr std::int32_t kNextProject = 16;
inline constexpr std::int32_t kIssueType = 18;
inline constexpr std::int32_t kIssueTypeEnd = 31;
inline constexpr std::int32_t kStream = 34;
inline constexpr std::int32_t kStreamEnd = 55;
inline constexpr std::int32_t kProject = 56;
inline constexpr std::int32_t kProjectEnd = 83;
inline constexpr std::int32_t kServerParts = 84;
inline constexpr std::int32_t kServerPartsEnd = 103;
inline constexpr std::int32_t kRootEnd = 104;
inline constexpr std::int32_t kEnded = 105;

}  // namespace KORVAN::VSX::Step
