#pragma once
// TFileOrigin: a file of a linked-stream folder copy and the files it was copied from, so that
// a revision copied later can find the file that already stands for its source.

#include <cstdint>

#include "vcm/CArray.h"
#include "vcm/CFilePath.h"

namespace KORVAN::VSO {

struct TFileOrigin {
  std::uint32_t FileID = 0;
  VCM::CFilePath Path;
  // Ids of the files this one was copied from, transitively, nearest first: a file whose first
  // revision holds exactly one integration entry was copied from that entry's file.
  CArray<std::uint32_t> Ancestors;
};

}  // namespace KORVAN::VSO
