#pragma once
// CMergeInterface: what every driver of a submit sequence exposes, so that a driver that
// commits by itself can hand the merge-path changes its sequence gathered to whoever records
// them after the commit.

#include "serverobjects/submit/CSubmitSequence.h"
#include "vcm/CArray.h"

namespace KORVAN::VSO {

class CMergeInterface {
 public:
  virtual ~CMergeInterface() = default;
  // The driven sequence.
  virtual CSubmitSequence* GetSubmitSequence() = 0;

  // Appends copies of the sequence's merge-path change entries, in order, to the array.
  void CollectMergePathChanges(CArray<TMergePathChangeEntry>& entries);
};

}  // namespace KORVAN::VSO
