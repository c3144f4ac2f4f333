#pragma once
// The two process-wide pools of zlib contexts of the database streams: inflate contexts for
// CDBReadStream, deflate contexts (level 3) for CDBWriteStream. Revision streams are opened
// and closed many times per request; a pooled context costs a reset instead of a full set-up.
//
// Each pool is a doubly linked list of entries with a count, guarded by its own lock, which is
// held only while an entry is taken out or put in. The head is the entry released last. A pool
// keeps at most kMaxPooledContexts entries.
//
//   Acquire  the head entry, or (pool empty) a new entry whose context is not yet set up
//   Release  an entry whose context was never set up is freed at once; otherwise, with the
//            pool full, the context is ended and the entry freed; else the context is reset
//            and the entry put at the head. A context zlib refuses to reset is ended and freed
//            instead, so that it cannot come back broken.
//   Free     ends every context and frees every entry; the pool is empty with count 0. Called
//            once at application stop (deflaters first, then inflaters), when no stream is
//            open any more; it takes no lock.
//
// Both pools, with their locks, exist before main runs. Contexts are set up, used and reset
// on the thread of the stream that holds them.

#include <cstddef>
#include <memory>
#include <utility>

#include "streams/CDeflater.h"
#include "streams/CInflater.h"

namespace KORVAN::VFH {

// The deflate level of revision data.
inline constexpr int kRevisionDeflateLevel = 3;
inline constexpr std::size_t kMaxPooledContexts = 16;

// One pooled zlib context and its links in the pool's list.
template <typename Context>
struct TZStreamEntry {
  template <typename... Args>
  explicit TZStreamEntry(Args&&... args) : context(std::forward<Args>(args)...) {}

  TZStreamEntry* next = nullptr;
  TZStreamEntry* previous = nullptr;
  Context context;  // set up at first use; IsInitialised tells
};

using TInflaterEntry = TZStreamEntry<CInflater>;
using TDeflaterEntry = TZStreamEntry<CDeflater>;

TInflaterEntry* AcquireInflater();
// Never throws.
void ReleaseInflater(TInflaterEntry* entry) noexcept;
void FreeInflaterPool();
// Entries in the inflate pool.
std::size_t GetInflaterPoolCount();

TDeflaterEntry* AcquireDeflater();
// Never throws.
void ReleaseDeflater(TDeflaterEntry* entry) noexcept;
void FreeDeflaterPool();
// Entries in the deflate pool.
std::size_t GetDeflaterPoolCount();

// An entry held by a stream; it goes back to its pool when the holder lets it go.
struct InflaterReturn {
  void operator()(TInflaterEntry* entry) const noexcept { ReleaseInflater(entry); }
};
struct DeflaterReturn {
  void operator()(TDeflaterEntry* entry) const noexcept { ReleaseDeflater(entry); }
};
using PooledInflater = std::unique_ptr<TInflaterEntry, InflaterReturn>;
using PooledDeflater = std::unique_ptr<TDeflaterEntry, DeflaterReturn>;

}  // namespace KORVAN::VFH
