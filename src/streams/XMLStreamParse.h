#pragma once
// Parsing an XML document straight from a read stream: the parser receives the stream's text
// as UTF-8, whatever encoding the stream reads from.

#include "streams/CReadStream.h"
#include "vcm/CXMLParser.h"

namespace KORVAN::VFH {

// Parses the stream in the parser's event mode; true when the document is well formed. For the
// parse the stream's in-memory encoding is UTF-8 and a stream in text mode is read through its
// converting read, any other stream raw; the stream's own encoding setting is restored
// afterwards (a setting of the system code page resolves as the stream itself resolves it).
bool ParseXMLStream(VCM::CXMLParser& parser, CReadStream& stream);

}  // namespace KORVAN::VFH
