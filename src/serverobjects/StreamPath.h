#pragma once
// The path of a stream read through a stream iterator (the repository view's GetStreamPath
// reads the stream cache instead).

#include <string>

namespace KORVAN::VDB {
class CIterator;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

// "Root/Child/.../Stream", each parent read by key through the iterator on the "stream" table;
// a missing parent, a parent met before (a damaged table) or an iterator that is none ends the
// path there.
std::string& BuildStreamPath(std::string& path, const VDB::TStreamRecord& stream,
                             VDB::CIterator* streams);

}  // namespace KORVAN::VSO
