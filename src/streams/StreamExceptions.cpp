/*
 * Builds exception texts on demand: the objects keep only codes, names and a format, and
 * GetMessageText fills in the format when asked. The read, write, inflate and deflate classes
 * differ only in the format they pass to their base.
 */
#include "streams/StreamExceptions.h"

#include <utility>

#include "platform/System.h"
#include "streams/Messages.h"
#include "streams/TextConversion.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VFH {

// The format is kept as a pointer, so it must outlive the exception, as the constants in Messages
// do.
EFileException::EFileException(const char* format, std::string fileName, std::string systemError)
    : m_format(format), m_fileName(std::move(fileName)), m_systemError(std::move(systemError)) {}

std::string EFileException::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, m_format, m_fileName);
}

EReadException::EReadException(std::string fileName, std::string systemError)
    : EFileException(Messages::kReadFailed, std::move(fileName), std::move(systemError)) {}

EWriteException::EWriteException(std::string fileName, std::string systemError)
    : EFileException(Messages::kWriteFailed, std::move(fileName), std::move(systemError)) {}

std::string EZlibException::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, m_format, m_code);
}

EInflateException::EInflateException(int code) : EZlibException(Messages::kInflateFailed, code) {}

EDeflateException::EDeflateException(int code) : EZlibException(Messages::kDeflateFailed, code) {}

std::string EEncodingException::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, Messages::kUnsupportedEncoding, GetSource(), GetTarget());
}

std::string EConversionException::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, Messages::kConversionFailed, EncodingName(GetSource()),
                     EncodingName(GetTarget()));
}

std::string LastSystemErrorText() {
  // The code must be read before another system call can replace it, so call this right after the
  // failure. A code without a text is reported by number.
  const int code = Platform::GetLastErrorCode();
  if (auto message = Platform::GetErrorMessage(code)) return *message;
  std::string text;
  return VCM::Printf(text, VCM::Messages::kUnknownSystemError, static_cast<unsigned>(code));
}

}  // namespace KORVAN::VFH
