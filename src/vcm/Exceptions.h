#pragma once
// The codec exceptions of the common foundation: each is a fixed text, raised when a reader
// would pass the end of its data or a text does not convert.

#include "vcm/EBaseException.h"

namespace KORVAN::VCM {

// A read would pass the end of a message buffer.
class EBufferCorruption : public EFixedTextException<Messages::kBufferCorruption> {};
// A text failed UTF-8 conversion in a message or record buffer.
class EBufferEncodingError : public EFixedTextException<Messages::kBufferEncodingError> {};
// A text is too long for its length field.
class EBufferSizeError : public EFixedTextException<Messages::kBufferSizeError> {};
// A read would pass the end of a record buffer.
class EDataCorruption : public EFixedTextException<Messages::kDataCorruption> {};
// A path component or directory name failed UTF-8 conversion.
class EFilePathEncodingError : public EFixedTextException<Messages::kFilePathEncodingError> {};

}  // namespace KORVAN::VCM
