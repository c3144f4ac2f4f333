#pragma once
// The path of a stream read through a stream iterator (the repository view's GetStreamPath
// reads the stream cache instead).

#include <cstddef>
#include <string>

namespace KORVAN::VDB {
class CIterator;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

// The longest stream name, in characters.
inline constexpr std::size_t kMaxStreamNameLength = 128;

// "Root/Child/.../Stream", each parent read by key through the iterator on the "stream" table;
// a missing parent, a parent met before (a damaged table) or an iterator that is none ends the
// path there.
std::string& BuildStreamPath(std::string& path, const VDB::TStreamRecord& stream,
                             VDB::CIterator* streams);

}  // namespace KORVAN::VSO
