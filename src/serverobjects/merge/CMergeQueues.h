#pragma once
// CMergeQueues: the pending actions of a merge processor, in two doubly linked queues through
// the actions' own Next/Prev links.
//
//   main queue      any type but 9; PushFront puts an action in front (taken next),
//                   PushBack behind everything already queued
//   deferred queue  type 9 (delete a folder) only, always at the back; taken only once the
//                   main queue is empty, so folders go after all file work inside them
//
// Invariants (checked by CheckInvariants in debug builds):
//   1. an action is in at most one queue; its links are null outside a queue;
//   2. each queue's count equals the number of actions reachable from its head, and its tail
//      is the last of them;
//   3. the deferred queue holds type 9 actions only.
//
// The queues own what they hold: actions still queued when the queues go are deleted. Every
// action posted with type 12 adds its TargetPath to RequestedFolders, so that a folder is
// asked for once however many files need it.

#include <cstdint>
#include <string>

#include "serverobjects/merge/TMergeAction.h"
#include "vcm/CArray.h"
#include "vcm/CFilePath.h"

namespace KORVAN::VSO {

class CMergeQueues {
 public:
  CMergeQueues() = default;
  CMergeQueues(const CMergeQueues&) = delete;
  CMergeQueues& operator=(const CMergeQueues&) = delete;
  ~CMergeQueues();

  // Links the action before the main queue's head: it is taken next.
  void PushFront(TMergeAction* action);
  // A type 9 action goes to the back of the deferred queue, any other to the back of the main
  // queue.
  void PushBack(TMergeAction* action);
  // Unlinks the action from the queue that holds it (the main queue searched first) and returns
  // the action that followed it there (null at the end). The action is not deleted.
  TMergeAction* RemoveAction(TMergeAction* action);
  // Unlinks and returns the main queue's head, else the deferred queue's; null when both are
  // empty. The caller owns the action.
  TMergeAction* TakeNext();

  // A notice about `sourcePath` (types 13 to 21 and 23) at the front of the main queue.
  void PostNotice(std::int32_t type, const VCM::CFilePath& sourcePath);
  // Type 24 at the front of the main queue, the missing change reference in TargetMIMEType.
  void PostChangeNotFound(const std::string& changeRef);
  // Type 22 at the front of the main queue, once: later calls do nothing.
  void PostEnd();
  bool IsEndPosted() const { return m_endPosted; }

  // The number of pending actions of both queues.
  std::uint32_t GetCount() const { return m_main.count + m_deferred.count; }
  // Destination folders for which a type 12 action was posted, in posting order.
  const CArray<VCM::CFilePath>& GetRequestedFolders() const { return m_requestedFolders; }

  void CheckInvariants() const;

 private:
  struct TQueue {
    TMergeAction* head = nullptr;
    TMergeAction* tail = nullptr;
    std::uint32_t count = 0;

    bool Holds(const TMergeAction* action) const;
    void LinkFront(TMergeAction* action);
    void LinkBack(TMergeAction* action);
    TMergeAction* Unlink(TMergeAction* action);
    void DeleteAll();
  };

  // Records a type 12 action's folder as requested.
  void NotePosted(const TMergeAction& action);

  TQueue m_main;
  TQueue m_deferred;
  CArray<VCM::CFilePath> m_requestedFolders;
  bool m_endPosted = false;
};

}  // namespace KORVAN::VSO
