#pragma once
// The exceptions of the streams. All are thrown by value and caught by reference.
//
//   EBaseException
//   +-- EFileException
//   |   +-- EReadException          "Failed to read from file '%s'"          file name
//   |   +-- EWriteException         "Failed to write to file '%s'"           file name
//   +-- EZlibException
//   |   +-- EInflateException       "Invalid inflate return code (%d)"       zlib result
//   |   +-- EDeflateException       "Invalid deflate return code (%d)"       zlib result
//   +-- EEncodingPairException
//       +-- EEncodingException      "Unsupported encoding conversion (%d %d)"
//       |                                                     source, target codes
//       +-- EConversionException    "Text conversion error - invalid data (%s to %s)"
//                                                             source, target names
//
// File failures also keep the system's error text (errno) for logs; the message text stays
// the fixed one.

#include <string>

#include "vcm/EBaseException.h"

namespace KORVAN::VFH {

// A file that could not be read or written: the file name, and the system's text for the
// failure for logs (empty when the failure was not the system's); the message is fixed.
class EFileException : public EBaseException {
 public:
  const std::string& GetFileName() const { return m_fileName; }
  const std::string& GetSystemError() const { return m_systemError; }
  std::string GetMessageText() const override;

 protected:
  EFileException(const char* format, std::string fileName, std::string systemError);

 private:
  const char* m_format;
  std::string m_fileName;
  std::string m_systemError;
};

class EReadException : public EFileException {
 public:
  explicit EReadException(std::string fileName, std::string systemError = {});
};

class EWriteException : public EFileException {
 public:
  explicit EWriteException(std::string fileName, std::string systemError = {});
};

// A result code of zlib that is not success.
class EZlibException : public EBaseException {
 public:
  int GetCode() const { return m_code; }
  std::string GetMessageText() const override;

 protected:
  EZlibException(const char* format, int code) : m_format(format), m_code(code) {}

 private:
  const char* m_format;
  int m_code;
};

class EInflateException : public EZlibException {
 public:
  explicit EInflateException(int code);
};

class EDeflateException : public EZlibException {
 public:
  explicit EDeflateException(int code);
};

// A source and a target encoding code.
class EEncodingPairException : public EBaseException {
 public:
  int GetSource() const { return m_source; }
  int GetTarget() const { return m_target; }

 protected:
  EEncodingPairException(int source, int target) : m_source(source), m_target(target) {}

 private:
  int m_source;
  int m_target;
};

// A pair of encodings (or a unit form) that the streams cannot convert.
class EEncodingException : public EEncodingPairException {
 public:
  EEncodingException(int source, int target) : EEncodingPairException(source, target) {}
  std::string GetMessageText() const override;
};

// Text that is not valid in its encoding, or cannot be expressed in the target encoding.
class EConversionException : public EEncodingPairException {
 public:
  EConversionException(int source, int target) : EEncodingPairException(source, target) {}
  std::string GetMessageText() const override;
};

// The system's text for the calling thread's last error (errno), for the exceptions above.
std::string LastSystemErrorText();

}  // namespace KORVAN::VFH
