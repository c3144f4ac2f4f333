/*
 * Links merge actions into two lists and hands them out one at a time. The push functions choose
 * the list and note requested folders, while TakeNext drains the main list before the deferred
 * one. Linking takes ownership; TakeNext and RemoveAction give it back to the caller, so the
 * destructor deletes just what is still linked. The posting helpers build their own action and put
 * it ahead of work already queued.
 */
#include "serverobjects/merge/CMergeQueues.h"

#include "vcm/Assert.h"

namespace KORVAN::VSO {

// Compares addresses along the list, so the cost of RemoveAction grows with the queue length.
bool CMergeQueues::TQueue::Holds(const TMergeAction* action) const {
  for (const TMergeAction* p = head; p; p = p->Next)
    if (p == action) return true;
  return false;
}

void CMergeQueues::TQueue::LinkFront(TMergeAction* action) {
  action->Prev = nullptr;
  action->Next = head;
  if (head)
    head->Prev = action;
  else
    tail = action;
  head = action;
  ++count;
}

void CMergeQueues::TQueue::LinkBack(TMergeAction* action) {
  action->Next = nullptr;
  action->Prev = tail;
  if (tail)
    tail->Next = action;
  else
    head = action;
  tail = action;
  ++count;
}

// A missing neighbour means the action was at an end, so head or tail moves instead. With A, B, C
// queued, unlinking C makes B the tail and returns null.
TMergeAction* CMergeQueues::TQueue::Unlink(TMergeAction* action) {
  TMergeAction* next = action->Next;
  if (action->Prev)
    action->Prev->Next = next;
  else
    head = next;
  if (next)
    next->Prev = action->Prev;
  else
    tail = action->Prev;
  // Null links let the action meet the push functions' precondition again.
  action->Next = nullptr;
  action->Prev = nullptr;
  --count;
  return next;
}

void CMergeQueues::TQueue::DeleteAll() {
  while (head) {
    TMergeAction* action = head;
    // Unlinking first moves head on before the action is freed.
    Unlink(action);
    delete action;
  }
}

CMergeQueues::~CMergeQueues() {
  m_main.DeleteAll();
  m_deferred.DeleteAll();
}

void CMergeQueues::NotePosted(const TMergeAction& action) {
  if (action.Type == TMergeAction::kCreateFolder) m_requestedFolders.Add(action.TargetPath);
}

void CMergeQueues::PushFront(TMergeAction* action) {
  VCM_ASSERT(action && !action->Next && !action->Prev);
  // Folder deletes must stay behind all file work: they never go to the front.
  VCM_ASSERT(action->Type != TMergeAction::kDeleteFolder);
  m_main.LinkFront(action);
  NotePosted(*action);
}

void CMergeQueues::PushBack(TMergeAction* action) {
  VCM_ASSERT(action && !action->Next && !action->Prev);
  if (action->Type == TMergeAction::kDeleteFolder)
    m_deferred.LinkBack(action);
  else
    m_main.LinkBack(action);
  NotePosted(*action);
}

TMergeAction* CMergeQueues::RemoveAction(TMergeAction* action) {
  if (m_main.Holds(action)) return m_main.Unlink(action);
  if (m_deferred.Holds(action)) return m_deferred.Unlink(action);
  VCM_BUG("merge action removed from a queue that does not hold it");
}

TMergeAction* CMergeQueues::TakeNext() {
  // Chosen anew at each call, so main work pushed between two folder deletes is taken before the
  // second.
  TQueue& queue = m_main.head ? m_main : m_deferred;
  if (!queue.head) return nullptr;
  TMergeAction* action = queue.head;
  queue.Unlink(action);
  return action;
}

void CMergeQueues::PostNotice(std::int32_t type, const VCM::CFilePath& sourcePath) {
  VCM_ASSERT(TMergeAction::IsPathNotice(type));
  auto* action = new TMergeAction(type);
  action->SourcePath = sourcePath;
  // Notices posted as A, then B come out as B, then A.
  PushFront(action);
}

void CMergeQueues::PostChangeNotFound(const std::string& changeRef) {
  auto* action = new TMergeAction(TMergeAction::kChangeNotFound);
  action->TargetMIMEType = changeRef;
  PushFront(action);
}

void CMergeQueues::PostEnd() {
  // The flag stays set after the end action is taken, so it is not posted again.
  if (m_endPosted) return;
  m_endPosted = true;
  PushFront(new TMergeAction(TMergeAction::kEnd));
}

void CMergeQueues::CheckInvariants() const {
#ifndef NDEBUG
  for (const TQueue* queue : {&m_main, &m_deferred}) {
    std::uint32_t n = 0;
    const TMergeAction* last = nullptr;
    for (const TMergeAction* p = queue->head; p; p = p->Next) {
      VCM_ASSERT(p->Prev == last);
      VCM_ASSERT(queue != &m_deferred || p->Type == TMergeAction::kDeleteFolder);
      last = p;
      ++n;
    }
    VCM_ASSERT(queue->tail == last);
    VCM_ASSERT(queue->count == n);
  }
#endif
}

}  // namespace KORVAN::VSO
