/*
 * Streams an XML document through a chain of handles: the libxml2 text writer feeds an output
 * buffer, which passes bytes to zlib, stdout or a memory buffer. Both open methods build the
 * output end first and then share StartWriting. The element, attribute and text methods check
 * their strings before calling libxml2, and a refusal sets the sticky m_failed. Close combines
 * that flag with errors from ending, flushing and closing, so its result must be read to learn
 * whether the output is complete.
 */
#include "vcm/CXMLFileWriter.h"

#include <zlib.h>

#include <cassert>
#include <cstdio>

#include "vcm/LibXml2Calls.h"
#include "vcm/TextUtils.h"
#include "vcm/XmlText.h"

namespace KORVAN::VCM {

namespace {

constexpr std::string_view kGzipSuffix = ".gz";
constexpr const char kIndentText[] = "  ";
constexpr const char kHashAttribute[] = "Hash";

// The pointer borrows the string's storage, so the string must outlive the libxml2 call it is
// passed to.
const xmlChar* Xml(const std::string& text) { return BAD_CAST text.c_str(); }

}  // namespace

// The result of Close is lost here; a caller that needs to know about failed output has to call
// Close itself first.
CXMLFileWriter::~CXMLFileWriter() { Close(); }

bool CXMLFileWriter::Open(const std::optional<std::string>& path, bool indent, bool gzip) {
  assert(!IsOpen());
  ReleaseHandles();
  m_failed = false;
  if (!path) {
    // gzip has no effect on this branch: standard output is written uncompressed.
    m_output = xmlOutputBufferCreateFile(stdout, nullptr);
    if (m_output == nullptr) return false;
    m_toStdout = true;
    return StartWriting(indent);
  }
  std::string fileName = *path;
  // The comparison is case-sensitive: "dump.xml" becomes "dump.xml.gz", "dump.xml.gz" stays, and
  // "dump.GZ" becomes "dump.GZ.gz".
  if (gzip && !fileName.ends_with(kGzipSuffix)) fileName += kGzipSuffix;
  // "T" asks zlib for plain, uncompressed writing.
  const std::string mode = gzip ? "wb" + std::to_string(kGzipLevel) : std::string("wbT");
  gzFile file = gzopen(fileName.c_str(), mode.c_str());
  if (file == nullptr) return false;
  m_sink = FileSink{file, false};
  // The callbacks receive the address of m_sink, so the sink has to stay in place while the output
  // is open; the class being non-copyable helps to keep it so.
  m_output = xmlOutputBufferCreateIO(WriteFileCB, CloseFileCB, &m_sink, nullptr);
  if (m_output == nullptr) {
    gzclose(file);
    m_sink = FileSink{};
    return false;
  }
  return StartWriting(indent);
}

bool CXMLFileWriter::OpenMemory(bool indent) {
  assert(!IsOpen());
  ReleaseHandles();
  m_failed = false;
  m_memory = xmlBufferCreate();
  if (m_memory == nullptr) return false;
  m_output = xmlOutputBufferCreateBuffer(m_memory, nullptr);
  if (m_output == nullptr) {
    ReleaseHandles();
    return false;
  }
  return StartWriting(indent);
}

bool CXMLFileWriter::StartWriting(bool indent) {
  // On success the text writer owns m_output. On failure m_output still belongs to this object,
  // and ReleaseHandles closes it separately.
  m_writer = xmlNewTextWriter(m_output);
  bool started = m_writer != nullptr;
  if (started && indent) {
    started = xmlTextWriterSetIndent(m_writer, 1) >= 0 &&
              xmlTextWriterSetIndentString(m_writer, BAD_CAST kIndentText) >= 0;
  }
  // libxml2's default declaration: version 1.0, no encoding, no standalone attribute.
  if (started) started = xmlTextWriterStartDocument(m_writer, nullptr, nullptr, nullptr) >= 0;
  if (!started) ReleaseHandles();
  return started;
}

// The order matters: closing the output may still push pending bytes into m_memory, so the memory
// buffer goes last. Each handle is nulled once released, which makes a repeated call harmless.
void CXMLFileWriter::ReleaseHandles() {
  if (m_writer != nullptr) {
    xmlFreeTextWriter(m_writer);  // closes m_output as well
    m_writer = nullptr;
    m_output = nullptr;
  }
  if (m_output != nullptr) {
    xmlOutputBufferClose(m_output);
    m_output = nullptr;
  }
  if (m_sink.file != nullptr) {  // only when no output buffer took it over
    gzclose(static_cast<gzFile>(m_sink.file));
    m_sink.file = nullptr;
  }
  if (m_memory != nullptr) {
    xmlBufferFree(m_memory);
    m_memory = nullptr;
  }
  m_toStdout = false;
}

bool CXMLFileWriter::Close() {
  if (m_writer == nullptr && m_output == nullptr && m_memory == nullptr) return true;
  bool ok = !m_failed;
  if (m_writer != nullptr) {
    // Ending the document ends every open element and flushes the writer.
    if (xmlTextWriterEndDocument(m_writer) < 0) ok = false;
    if (xmlTextWriterFlush(m_writer) < 0) ok = false;
  }
  // Has to be read before ReleaseHandles frees the buffer. It also catches output errors from
  // calls made directly on the text writer.
  if (m_output != nullptr && m_output->error != 0) ok = false;
  // Freeing the text writer returns no result, so CloseFileCB reports through this flag: cleared
  // here, set during ReleaseHandles, read afterwards.
  m_sink.closeFailed = false;
  // Copied because ReleaseHandles resets m_toStdout.
  const bool toStdout = m_toStdout;
  ReleaseHandles();
  if (m_sink.closeFailed) ok = false;
  if (toStdout && std::fflush(stdout) != 0) ok = false;
  m_failed = false;
  return ok;
}

std::string_view CXMLFileWriter::MemoryText() {
  if (m_memory == nullptr) return {};
  // Moves bytes still held by the writer's output buffer into m_memory; a failed flush marks the
  // writer failed.
  if (m_writer != nullptr) Check(xmlTextWriterFlush(m_writer));
  return {reinterpret_cast<const char*>(xmlBufferContent(m_memory)),
          static_cast<std::size_t>(xmlBufferLength(m_memory))};
}

bool CXMLFileWriter::CheckText(std::string_view text) {
  assert(IsOpen());
  if (m_writer == nullptr || !IsXmlText(text)) {
    m_failed = true;
    return false;
  }
  return true;
}

void CXMLFileWriter::StartElement(const std::string& name) {
  if (CheckText(name)) Check(xmlTextWriterStartElement(m_writer, Xml(name)));
}

void CXMLFileWriter::WriteAttribute(const std::string& name, const std::string& text) {
  // If either string is refused, the whole attribute is left out. libxml2 accepts attributes only
  // while the start tag is open, so they must precede the element's text.
  if (CheckText(name) && CheckText(text)) {
    Check(xmlTextWriterWriteAttribute(m_writer, Xml(name), Xml(text)));
  }
}

void CXMLFileWriter::WriteUInt16Attribute(const std::string& name, std::uint16_t value) {
  WriteAttribute(name, std::to_string(value));
}

void CXMLFileWriter::WriteUIntAttribute(const std::string& name, std::uint32_t value) {
  WriteAttribute(name, std::to_string(value));
}

void CXMLFileWriter::WriteHashAttribute(std::span<const std::uint8_t, kHashSize> digest) {
  WriteAttribute(kHashAttribute, ToHexString(digest.data(), digest.size()));
}

void CXMLFileWriter::WriteFieldAttribute(const std::string& name, const std::string& tableName,
                                         std::int32_t fieldNumber) {
  std::string value;
  WriteAttribute(name, Printf(value, "%s-Field-%d", tableName, fieldNumber));
}

// The value is promoted to int, so -5 is written as "-5" and not as a character.
void CXMLFileWriter::WriteInt8Text(std::int8_t value) { WriteText(std::to_string(value)); }

void CXMLFileWriter::WriteUInt8Text(std::uint8_t value) { WriteText(std::to_string(value)); }

void CXMLFileWriter::WriteUInt16Text(std::uint16_t value) { WriteText(std::to_string(value)); }

void CXMLFileWriter::WriteUInt32Text(std::uint32_t value) { WriteText(std::to_string(value)); }

void CXMLFileWriter::WriteText(const std::string& text) {
  if (CheckText(text)) Check(xmlTextWriterWriteString(m_writer, Xml(text)));
}

int CXMLFileWriter::WriteFileCB(void* context, const char* bytes, int length) {
  auto* sink = static_cast<FileSink*>(context);
  if (sink->file == nullptr || length < 0) return -1;
  // Handled apart because gzwrite answers 0 for an error.
  if (length == 0) return 0;
  const int written =
      gzwrite(static_cast<gzFile>(sink->file), bytes, static_cast<unsigned>(length));
  return written == length ? length : -1;
}

int CXMLFileWriter::CloseFileCB(void* context) {
  auto* sink = static_cast<FileSink*>(context);
  if (sink->file == nullptr) return 0;
  // gzclose writes the last compressed block and the trailer; its failure is a lost file.
  const int result = gzclose(static_cast<gzFile>(sink->file));
  // Cleared even when gzclose failed, since the handle is gone either way; ReleaseHandles then
  // finds null and does not close it twice.
  sink->file = nullptr;
  if (result != Z_OK) {
    sink->closeFailed = true;
    return -1;
  }
  return 0;
}

}  // namespace KORVAN::VCM
