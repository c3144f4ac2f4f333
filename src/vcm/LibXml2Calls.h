/*
 * Routes plain libxml2 calls through a table of the library's symbols instead of direct references
 * to the library. The symbol list gives the table TLibXml2 its members, LibXml2() hands out the
 * table, and KORVAN_LIBXML2 picks one member from it. The defines at the end give each listed name
 * that meaning, so code after the include keeps writing ordinary calls. A newly used name goes
 * into both the list and the defines: without the define its uses still refer to the library
 * directly, and without the list entry they name a member that does not exist.
 */
#pragma once
// libxml2, loaded on first use (platform/LazyLibrary.h): libxml2.so.2, for the XML parser and
// the text writer, and the writers that drive the text writer directly. Include after every
// libxml2 header.

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>

#include "platform/LazyLibrary.h"

// The libxml2 names the program uses. xmlFree is a variable of the library (its current free
// function), not a function: the table holds its address, and each use reads it.
#define KORVAN_LIBXML2_SYMBOLS(X)  \
  X(inputPush)                     \
  X(xmlBufferContent)              \
  X(xmlBufferCreate)               \
  X(xmlBufferFree)                 \
  X(xmlBufferLength)               \
  X(xmlCtxtUseOptions)             \
  X(xmlDocGetRootElement)          \
  X(xmlFree)                       \
  X(xmlFreeDoc)                    \
  X(xmlFreeInputStream)            \
  X(xmlFreeParserCtxt)             \
  X(xmlFreeParserInputBuffer)      \
  X(xmlFreeTextWriter)             \
  X(xmlGetDocEntity)               \
  X(xmlGetPredefinedEntity)        \
  X(xmlLoadExternalEntity)         \
  X(xmlNewIOInputStream)           \
  X(xmlNewParserCtxt)              \
  X(xmlNewTextWriter)              \
  X(xmlOutputBufferClose)          \
  X(xmlOutputBufferCreateBuffer)   \
  X(xmlOutputBufferCreateFile)     \
  X(xmlOutputBufferCreateIO)       \
  X(xmlParseDocument)              \
  X(xmlParserInputBufferCreateIO)  \
  X(xmlParserInputBufferCreateMem) \
  X(xmlSAX2InternalSubset)         \
  X(xmlSAX2StartDocument)          \
  X(xmlStopParser)                 \
  X(xmlStrdup)                     \
  X(xmlStringDecodeEntities)       \
  X(xmlTextWriterEndAttribute)     \
  X(xmlTextWriterEndDocument)      \
  X(xmlTextWriterEndElement)       \
  X(xmlTextWriterFlush)            \
  X(xmlTextWriterSetIndent)        \
  X(xmlTextWriterSetIndentString)  \
  X(xmlTextWriterStartAttribute)   \
  X(xmlTextWriterStartDocument)    \
  X(xmlTextWriterStartElement)     \
  X(xmlTextWriterWriteAttribute)   \
  X(xmlTextWriterWriteRaw)         \
  X(xmlTextWriterWriteString)

namespace KORVAN::VCM {

// Stands above the defines so that the listed names still mean the headers' own declarations here.
// The defines rewrite every later use of a name, which is also why a libxml2 header first included
// after them would have its declarations garbled.
KORVAN_LAZY_LIBRARY(TLibXml2, LibXml2, "libxml2.so.2", KORVAN_LIBXML2_SYMBOLS)

}  // namespace KORVAN::VCM

// A macro does not expand its own name again, so the inner name stays the member: xmlFreeDoc(doc)
// becomes (::KORVAN::VCM::LibXml2().xmlFreeDoc)(doc). The leading :: lets this work from any
// namespace.
#define KORVAN_LIBXML2(name) (::KORVAN::VCM::LibXml2().name)

// clang-format off
#define inputPush KORVAN_LIBXML2(inputPush)
#define xmlBufferContent KORVAN_LIBXML2(xmlBufferContent)
#define xmlBufferCreate KORVAN_LIBXML2(xmlBufferCreate)
#define xmlBufferFree KORVAN_LIBXML2(xmlBufferFree)
#define xmlBufferLength KORVAN_LIBXML2(xmlBufferLength)
#define xmlCtxtUseOptions KORVAN_LIBXML2(xmlCtxtUseOptions)
#define xmlDocGetRootElement KORVAN_LIBXML2(xmlDocGetRootElement)
// The extra * reads the library's variable through the address in the table, so xmlFree(p) calls
// the free function that is current at that moment.
#define xmlFree (*KORVAN_LIBXML2(xmlFree))
#define xmlFreeDoc KORVAN_LIBXML2(xmlFreeDoc)
#define xmlFreeInputStream KORVAN_LIBXML2(xmlFreeInputStream)
// Leaves a document still attached to the context alone; that one needs xmlFreeDoc.
#define xmlFreeParserCtxt KORVAN_LIBXML2(xmlFreeParserCtxt)
#define xmlFreeParserInputBuffer KORVAN_LIBXML2(xmlFreeParserInputBuffer)
#define xmlFreeTextWriter KORVAN_LIBXML2(xmlFreeTextWriter)
#define xmlGetDocEntity KORVAN_LIBXML2(xmlGetDocEntity)
#define xmlGetPredefinedEntity KORVAN_LIBXML2(xmlGetPredefinedEntity)
#define xmlLoadExternalEntity KORVAN_LIBXML2(xmlLoadExternalEntity)
#define xmlNewIOInputStream KORVAN_LIBXML2(xmlNewIOInputStream)
#define xmlNewParserCtxt KORVAN_LIBXML2(xmlNewParserCtxt)
// The writer takes over the output buffer, so after success xmlFreeTextWriter closes it and a
// separate xmlOutputBufferClose would free it twice.
#define xmlNewTextWriter KORVAN_LIBXML2(xmlNewTextWriter)
#define xmlOutputBufferClose KORVAN_LIBXML2(xmlOutputBufferClose)
#define xmlOutputBufferCreateBuffer KORVAN_LIBXML2(xmlOutputBufferCreateBuffer)
#define xmlOutputBufferCreateFile KORVAN_LIBXML2(xmlOutputBufferCreateFile)
#define xmlOutputBufferCreateIO KORVAN_LIBXML2(xmlOutputBufferCreateIO)
#define xmlParseDocument KORVAN_LIBXML2(xmlParseDocument)
#define xmlParserInputBufferCreateIO KORVAN_LIBXML2(xmlParserInputBufferCreateIO)
#define xmlParserInputBufferCreateMem KORVAN_LIBXML2(xmlParserInputBufferCreateMem)
// Without a call, as when filling a SAX handler, the name yields the function's address from the
// table, and evaluating it already needs the library.
#define xmlSAX2InternalSubset KORVAN_LIBXML2(xmlSAX2InternalSubset)
#define xmlSAX2StartDocument KORVAN_LIBXML2(xmlSAX2StartDocument)
#define xmlStopParser KORVAN_LIBXML2(xmlStopParser)
#define xmlStrdup KORVAN_LIBXML2(xmlStrdup)
#define xmlStringDecodeEntities KORVAN_LIBXML2(xmlStringDecodeEntities)
#define xmlTextWriterEndAttribute KORVAN_LIBXML2(xmlTextWriterEndAttribute)
#define xmlTextWriterEndDocument KORVAN_LIBXML2(xmlTextWriterEndDocument)
#define xmlTextWriterEndElement KORVAN_LIBXML2(xmlTextWriterEndElement)
#define xmlTextWriterFlush KORVAN_LIBXML2(xmlTextWriterFlush)
#define xmlTextWriterSetIndent KORVAN_LIBXML2(xmlTextWriterSetIndent)
#define xmlTextWriterSetIndentString KORVAN_LIBXML2(xmlTextWriterSetIndentString)
#define xmlTextWriterStartAttribute KORVAN_LIBXML2(xmlTextWriterStartAttribute)
#define xmlTextWriterStartDocument KORVAN_LIBXML2(xmlTextWriterStartDocument)
#define xmlTextWriterStartElement KORVAN_LIBXML2(xmlTextWriterStartElement)
#define xmlTextWriterWriteAttribute KORVAN_LIBXML2(xmlTextWriterWriteAttribute)
// Writes the text unescaped, unlike xmlTextWriterWriteString, so markup characters in it stay
// markup.
#define xmlTextWriterWriteRaw KORVAN_LIBXML2(xmlTextWriterWriteRaw)
#define xmlTextWriterWriteString KORVAN_LIBXML2(xmlTextWriterWriteString)
// clang-format on
