#pragma once
// CXMLFileWriter: drives libxml2's streaming text writer towards a file, a gzip-compressed
// file, standard output or a memory buffer. The database dump and the dialog-resource writer
// use it.
//
// States: closed (no handles) --Open/OpenMemory--> open --Close/destructor--> closed.
// Writing while closed is a caller bug.
//
// Failures while writing are not lost: any write that libxml2 or the file refuses, and any text
// that is not valid UTF-8 or holds a character XML cannot carry (vcm/XmlText.h: a document with
// it could never be read back), marks the writer failed, and Close reports it (false). A full disk
// therefore shows as a failed Close, never as a silently truncated file.
//
// Callers end elements and write base64 text directly on the text writer (GetTextWriter);
// errors of the output those calls hit are seen by Close as well.

#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlwriter.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

class CXMLFileWriter {
 public:
  // Size of the digest WriteHashAttribute takes (SHA-256).
  static constexpr std::size_t kHashSize = 32;
  // zlib level of gzip output.
  static constexpr int kGzipLevel = 3;

  CXMLFileWriter() = default;
  virtual ~CXMLFileWriter();
  CXMLFileWriter(const CXMLFileWriter&) = delete;
  CXMLFileWriter& operator=(const CXMLFileWriter&) = delete;

  // Opens the output and starts the document with the default XML declaration. No path: the
  // output is standard output. With gzip, ".gz" is appended unless the path already ends in it,
  // and the file is gzip-compressed. With indent, elements are indented by two blanks per
  // level. False (and still closed) when the output or the text writer cannot be created.
  virtual bool Open(const std::optional<std::string>& path, bool indent, bool gzip);
  // As Open, with the output going to a new memory buffer (MemoryText).
  virtual bool OpenMemory(bool indent);

  void StartElement(const std::string& name);
  void WriteAttribute(const std::string& name, const std::string& text);
  void WriteUInt16Attribute(const std::string& name, std::uint16_t value);
  void WriteUIntAttribute(const std::string& name, std::uint32_t value);
  // Attribute "Hash": 64 lower-case hexadecimal digits.
  void WriteHashAttribute(std::span<const std::uint8_t, kHashSize> digest);
  // Attribute value "<table>-Field-<number>".
  void WriteFieldAttribute(const std::string& name, const std::string& tableName,
                           std::int32_t fieldNumber);
  void WriteInt8Text(std::int8_t value);
  void WriteUInt8Text(std::uint8_t value);
  void WriteUInt16Text(std::uint16_t value);
  void WriteUInt32Text(std::uint32_t value);
  void WriteText(const std::string& text);

  // Ends the document, releases the writer and closes the output. True when every byte reached
  // the output and the output closed cleanly; false after any failure since Open. Closing a
  // closed writer returns true.
  bool Close();

  bool IsOpen() const { return m_writer != nullptr; }
  // The libxml2 text writer, for ending elements and writing base64 text; null while closed.
  xmlTextWriterPtr GetTextWriter() const { return m_writer; }
  // In memory mode, the bytes written so far (pending output is flushed first); empty
  // otherwise. Valid until the next write or Close.
  std::string_view MemoryText();

 protected:
  // Left to subclasses; empty in this class.
  std::string m_text;

 private:
  // A file output through zlib: gzip-compressed or plain ("transparent") writing. libxml2's own
  // file outputs would unescape URI sequences such as "%41" in the path and drop the result of
  // the final close, where a compressed stream writes its last bytes.
  struct FileSink {
    void* file = nullptr;  // gzFile
    bool closeFailed = false;
  };
  static int WriteFileCB(void* context, const char* bytes, int length);
  static int CloseFileCB(void* context);

  // Creates the text writer on m_output and starts the document; on failure releases all.
  bool StartWriting(bool indent);
  void ReleaseHandles();
  void Check(int result) {
    if (result < 0) m_failed = true;
  }
  bool CheckText(std::string_view text);

  xmlBufferPtr m_memory = nullptr;
  xmlOutputBufferPtr m_output = nullptr;
  xmlTextWriterPtr m_writer = nullptr;
  FileSink m_sink;
  bool m_toStdout = false;
  bool m_failed = false;
};

}  // namespace KORVAN::VCM
