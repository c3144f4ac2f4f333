#include "vdb/TableCSV.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "vcm/Assert.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";
constexpr std::uint32_t kMaxByteNumber = 0xFF;
constexpr std::uint32_t kMaxWordNumber = 0xFFFF;
constexpr std::uint32_t kMaxLongNumber = 0xFFFFFFFF;

// Fields without a record member have no column.
bool IsCarried(FieldType type) { return HasRecordMember(type); }

// Types whose column holds the value: the numbers, texts, number arrays and property lists. The
// other types' columns stay empty and their members are never touched.
bool HasEncoding(FieldType type) {
  return type <= FieldType::UInt32Array || type == FieldType::Properties;
}

// The number of the last carried field; -1 when there is none.
std::int32_t LastCarriedField(const TFieldEntry* fields) {
  std::int32_t last = -1;
  for (std::int32_t i = 0; fields[i].Name != nullptr; ++i) {
    if (IsCarried(fields[i].Type)) last = i;
  }
  return last;
}

// --- writing ---

void AppendText(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendNumbers(std::string& out, const CArray<std::uint32_t>& numbers) {
  out += '[';
  for (std::int32_t i = 0; i < numbers.GetSize(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(numbers[i]);
  }
  out += ']';
}

// Every item as stored, in the list's own walk (an item that would reach past the end ends it).
void AppendProperties(std::string& out, const VCM::CPropertyList& list) {
  out += '[';
  std::int32_t offset = 0;
  for (VCM::TPropertyItem item; list.NextItem(offset, item);) {
    if (item.Offset > 0) out += ',';
    out += std::to_string(item.Id);
    out += ':';
    for (std::int32_t i = 0; i < item.Length; ++i) {
      const std::uint8_t byte = item.Value[i];
      out += kLowerHexDigits[byte >> 4];
      out += kLowerHexDigits[byte & 0xF];
    }
  }
  out += ']';
}

// --- reading ---

class CLineReader {
 public:
  explicit CLineReader(std::string_view& input) : m_input(input) {}

  bool AtEnd() const { return m_input.empty(); }
  // The next character; call only when not at the end.
  char Peek() const { return m_input.front(); }
  void Skip() { m_input.remove_prefix(1); }
  // Takes the character when it is next.
  bool SkipIf(char c) {
    if (AtEnd() || Peek() != c) return false;
    Skip();
    return true;
  }

  // A decimal number of at most `maximum` up to one of , : ] \r or the end; the delimiter is
  // taken and reported (0 for the end).
  std::optional<std::uint32_t> ReadNumber(std::uint32_t maximum, char& delimiter) {
    std::uint64_t value = 0;
    bool any = false;
    while (!AtEnd()) {
      const char c = Peek();
      Skip();
      if (c == ',' || c == ':' || c == ']' || c == '\r') {
        delimiter = c;
        return any ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
      }
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > maximum) return std::nullopt;
      any = true;
    }
    delimiter = 0;
    return any ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
  }

  std::optional<std::string> ReadText() {
    if (!SkipIf('"')) return std::nullopt;
    std::string text;
    for (;;) {
      if (AtEnd()) return std::nullopt;
      char c = Peek();
      Skip();
      if (c == '"') break;
      if (c == '\\') {
        if (AtEnd()) return std::nullopt;
        c = Peek();
        Skip();
      }
      text += c;
    }
    if (!AtEnd()) {
      if (Peek() != ',' && Peek() != '\r') return std::nullopt;
      Skip();
    }
    return text;
  }

  bool ReadNumbers(CArray<std::uint32_t>& numbers) {
    numbers.RemoveAll();
    if (!SkipIf('[')) return false;
    if (!SkipIf(']')) {
      for (;;) {
        char delimiter = 0;
        const auto value = ReadNumber(kMaxLongNumber, delimiter);
        if (!value) return false;
        numbers.Add(*value);
        if (delimiter == ']') break;
        if (delimiter != ',') return false;
      }
    }
    SkipIf(',');
    return true;
  }

  bool ReadProperties(VCM::CPropertyList& list) {
    list.Resize(0);
    if (!SkipIf('[')) return false;
    while (!SkipIf(']')) {
      char delimiter = 0;
      const auto id = ReadNumber(kMaxWordNumber, delimiter);
      if (!id || delimiter != ':') return false;
      // An id with nothing after it ends the list and is not kept.
      if (SkipIf(']')) break;
      std::vector<std::uint8_t> value;
      if (!ReadHexValue(value)) return false;
      SetProperty(list, static_cast<std::uint16_t>(*id), value);
    }
    SkipIf(',');
    return true;
  }

  // An empty column must be followed by "," unless its field is the last.
  bool SkipEmptyColumn(bool last) { return last || SkipIf(','); }

 private:
  static std::uint8_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return 0;
  }

  // Hex digit pairs up to "," or "\n" (taken) or "]" (left) or the end.
  bool ReadHexValue(std::vector<std::uint8_t>& value) {
    std::string digits;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ']') break;
      Skip();
      if (c == ',' || c == '\n') break;
      digits += c;
      if (digits.size() > 2 * VCM::PropertyItem::kMaxValueLength) return false;
    }
    if (digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      value.push_back(
          static_cast<std::uint8_t>((HexValue(digits[i]) << 4) | HexValue(digits[i + 1])));
    }
    return true;
  }

  // Replaces the value of an id already in the list, or adds the item. An empty value is kept
  // as an item of length 0 (as such items are written), which AddProperty would not store.
  static void SetProperty(VCM::CPropertyList& list, std::uint16_t id,
                          const std::vector<std::uint8_t>& value) {
    const auto size = static_cast<std::uint32_t>(value.size());
    if (!list.ReplaceProperty(id, value.data(), size)) list.AppendItem(id, value.data(), size);
  }

  std::string_view& m_input;
};

template <typename Number>
bool ReadBoundedNumber(CLineReader& reader, std::uint32_t maximum, Number& member) {
  char delimiter = 0;
  const auto value = reader.ReadNumber(maximum, delimiter);
  if (!value) return false;
  if constexpr (std::is_same_v<Number, bool>) {
    member = *value != 0;
  } else {
    member = static_cast<Number>(*value);
  }
  return true;
}

const TFieldEntry* FieldsOf(const CIterator& iterator) {
  VCM_ASSERT(iterator.GetTable() != nullptr);
  return iterator.GetTable()->GetFields();
}

// A line written in a single-byte code page: each byte is the character of its value.
std::string BytesAsCharacters(std::string_view bytes) {
  std::string text;
  for (const char byte : bytes) VCM::AppendUtf8(text, static_cast<unsigned char>(byte));
  return text;
}

}  // namespace

void WriteCSVRecord(const TFieldEntry* fields, const TRecordBase& record, std::string& out) {
  const std::int32_t last = LastCarriedField(fields);
  for (std::int32_t i = 0; fields[i].Name != nullptr; ++i) {
    if (!IsCarried(fields[i].Type)) continue;
    if (!HasEncoding(fields[i].Type)) {
      if (i != last) out += ',';
      continue;
    }
    VisitField(record, i, fields[i].Type, [&out](auto tag, const auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::Bool) {
        out += member ? '1' : '0';
      } else if constexpr (kType == FieldType::UInt8 || kType == FieldType::UInt16 ||
                           kType == FieldType::UInt32) {
        out += std::to_string(member);
      } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                           kType == FieldType::String4) {
        AppendText(out, member);
      } else if constexpr (kType == FieldType::UInt32Array) {
        AppendNumbers(out, member);
      } else if constexpr (kType == FieldType::Properties) {
        AppendProperties(out, member);
      }
    });
    if (i != last) out += ',';
  }
  out += "\r\n";
}

bool ReadCSVRecord(const TFieldEntry* fields, TRecordBase& record, std::string_view& input) {
  CLineReader reader(input);
  // The previous line's end: a number that ended the line took its "\r" already.
  reader.SkipIf('\r');
  reader.SkipIf('\n');
  if (reader.AtEnd()) return false;
  const std::string_view line = input;
  std::vector<std::string*> texts;
  const std::int32_t last = LastCarriedField(fields);
  for (std::int32_t i = 0; fields[i].Name != nullptr; ++i) {
    if (!IsCarried(fields[i].Type)) continue;
    if (!HasEncoding(fields[i].Type)) {
      if (!reader.SkipEmptyColumn(i == last)) return false;
      continue;
    }
    bool ok = true;
    VisitField(record, i, fields[i].Type, [&](auto tag, auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::Bool || kType == FieldType::UInt8) {
        ok = ReadBoundedNumber(reader, kMaxByteNumber, member);
      } else if constexpr (kType == FieldType::UInt16) {
        ok = ReadBoundedNumber(reader, kMaxWordNumber, member);
      } else if constexpr (kType == FieldType::UInt32) {
        ok = ReadBoundedNumber(reader, kMaxLongNumber, member);
      } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                           kType == FieldType::String4) {
        auto text = reader.ReadText();
        ok = text.has_value();
        if (ok) {
          member = std::move(*text);
          texts.push_back(&member);
        }
      } else if constexpr (kType == FieldType::UInt32Array) {
        ok = reader.ReadNumbers(member);
      } else if constexpr (kType == FieldType::Properties) {
        ok = reader.ReadProperties(member);
      }
    });
    if (!ok) return false;
  }
  // The texts are UTF-8 unless the line as a whole is not: then every byte of it was one
  // character of a single-byte code page.
  if (!VCM::IsValidUtf8(line.substr(0, line.size() - input.size()))) {
    for (std::string* text : texts) *text = BytesAsCharacters(*text);
  }
  return true;
}

void WriteCSVRecord(const CIterator& iterator, const TRecordBase& record, std::string& out) {
  WriteCSVRecord(FieldsOf(iterator), record, out);
}

bool ReadCSVRecord(const CIterator& iterator, TRecordBase& record, std::string_view& input) {
  return ReadCSVRecord(FieldsOf(iterator), record, input);
}

}  // namespace KORVAN::VDB
