#pragma once
// Reads a repository export as a consumer does (docs/formats/repository-export.md): libxml2
// parses the whole document, and the text of every leaf element (one without child elements)
// is read back: decoded when the element has Encoding="base64", else without its enclosing
// double quotes when it starts with one.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "streams/CBase64Decoder.h"
#include "vcm/CXMLParser.h"

namespace KORVAN::VSO::Test {

struct TExportValue {
  // The id of the nearest element around the leaf that has one, "/", the leaf's name:
  // "issue-3/StringValue"; "/Message" when no element around it has an id.
  std::string Key;
  std::string Value;
  bool operator==(const TExportValue&) const = default;
};

class CExportReader : public VCM::CXMLParser {
 public:
  // True when libxml2 reads the whole document as well-formed XML; the values are then in
  // Values in document order.
  bool Read(std::string_view document) {
    Values.clear();
    m_open.clear();
    std::size_t at = 0;
    return ParseReader([&](char* buffer, int length) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(length), document.size() - at);
      std::memcpy(buffer, document.data() + at, n);
      at += n;
      return static_cast<int>(n);
    });
  }

  void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                      const std::vector<std::string>& values) override {
    if (!m_open.empty()) m_open.back().HasChildren = true;
    TOpen element;
    element.Name = name;
    element.Id = m_open.empty() ? std::string() : m_open.back().Id;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "id") element.Id = values[i];
      if (names[i] == "Encoding") element.Encoding = values[i];
      if (names[i] == "xsi:noNamespaceSchemaLocation") SchemaLocation = values[i];
    }
    m_open.push_back(element);
  }
  void OnText(std::string_view text) override {
    if (!m_open.empty()) m_open.back().Text.append(text);
  }
  void OnEndElement() override {
    const TOpen element = m_open.back();
    m_open.pop_back();
    if (element.HasChildren) return;
    std::string value = element.Text;
    if (element.Encoding == "base64") {
      VFH::CBase64Decoder decoder;
      decoder.Decode(value.data(), static_cast<std::uint32_t>(value.size()));
      value.assign(reinterpret_cast<const char*>(decoder.GetData()), decoder.GetLength());
    } else if (!value.empty() && value.front() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A leaf's own id does not name it: its key is that of the element around it.
    const std::string around = m_open.empty() ? std::string() : m_open.back().Id;
    Values.push_back({around + "/" + element.Name, value});
  }

  std::vector<TExportValue> Values;
  std::string SchemaLocation;

 private:
  struct TOpen {
    std::string Name;
    std::string Id;
    std::string Encoding;
    std::string Text;
    bool HasChildren = false;
  };
  std::vector<TOpen> m_open;
};

}  // namespace KORVAN::VSO::Test
