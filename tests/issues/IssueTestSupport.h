#pragma once
// What the issue tests share: records of the issue schema written into a database through
// table objects of its own, and XPath reads of an XRC document.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::Issues::Test {

// Adds the records to a table of the database, in a transaction of their own; the records get
// their new ids.
template <typename Table, typename Record>
void AddRecords(VDB::CDatabase& database, std::vector<Record>& records) {
  VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
  Table table(database);
  ASSERT_TRUE(table.Open({}, &transaction));
  VDB::CIterator iterator(&table, 0, &transaction);
  for (Record& record : records) iterator.Add(record);
  iterator.Close();
  transaction.Commit();
}

// Every record of a table of the database, on its primary index, each whole (moved, not
// copied: ordinary copies of schema records drop some fields).
template <typename Table, typename Record>
std::vector<Record> ReadRecords(VDB::CDatabase& database) {
  Table table(database);
  std::vector<Record> records;
  if (!table.Open()) return records;
  VDB::CIterator iterator(&table, 0);
  Record record;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record)) {
    records.push_back(std::move(record));
    record = Record();
  }
  return records;
}

// A parsed XRC document queried with XPath; the prefix "x" names the XRC namespace.
class CXrcDocument {
 public:
  explicit CXrcDocument(const std::string& text) {
    m_document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                               XML_PARSE_NONET);
    if (m_document == nullptr) return;
    m_context = xmlXPathNewContext(m_document);
    xmlXPathRegisterNs(m_context, BAD_CAST "x", BAD_CAST "http://www.wxwindows.org/wxxrc");
  }
  ~CXrcDocument() {
    if (m_context != nullptr) xmlXPathFreeContext(m_context);
    if (m_document != nullptr) xmlFreeDoc(m_document);
  }
  CXrcDocument(const CXrcDocument&) = delete;
  CXrcDocument& operator=(const CXrcDocument&) = delete;

  bool IsParsed() const { return m_document != nullptr; }
  // The string value of an XPath expression.
  std::string Text(const std::string& xpath) const { return Evaluate("string(" + xpath + ")"); }
  int Count(const std::string& xpath) const { return std::stoi(Evaluate("count(" + xpath + ")")); }
  // The string values of every node the expression selects, in document order.
  std::vector<std::string> Texts(const std::string& xpath) const {
    std::vector<std::string> texts;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), m_context);
    if (result != nullptr && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
        texts.emplace_back(content != nullptr ? reinterpret_cast<const char*>(content) : "");
        xmlFree(content);
      }
    }
    xmlXPathFreeObject(result);
    return texts;
  }

 private:
  std::string Evaluate(const std::string& xpath) const {
    if (m_context == nullptr) return {};
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), m_context);
    std::string text;
    if (result != nullptr) {
      xmlChar* value = xmlXPathCastToString(result);
      text = reinterpret_cast<const char*>(value);
      xmlFree(value);
    }
    xmlXPathFreeObject(result);
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
  }

  xmlDocPtr m_document = nullptr;
  xmlXPathContextPtr m_context = nullptr;
};

}  // namespace KORVAN::Issues::Test
