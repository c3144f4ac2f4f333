#include "vcm/CFilePath.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

// The component data shared between copies. Invariant: `bytes` consists of whole runs, each
// ended by a zero byte; `offsets` holds the start of every non-empty run, and of every empty
// component appended on purpose, in order.
struct CFilePath::CData {
  std::atomic<std::uint32_t> owners{1};
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> offsets;
};

namespace {

constexpr std::uint8_t kEmptyPathBytes[1] = {0};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A drive component ("C:", "C:foo"): its second character is a colon.
bool IsDrive(std::string_view component) {
  const char* p = component.data();
  const char* end = p + component.size();
  if (!DecodeUtf8(p, end)) return false;
  return p < end && *p == ':';
}

void CheckUtf8(std::string_view component) {
  if (!IsValidUtf8(component)) throw EFilePathEncodingError();
}

// Appends one component's bytes and its terminator; the caller has checked the text. The byte
// length must stay within its 32-bit field.
void AppendRun(std::vector<std::uint8_t>& bytes, std::vector<std::uint32_t>& offsets,
               std::string_view component) {
  if (component.size() >= std::numeric_limits<std::uint32_t>::max() - bytes.size())
    throw EBufferSizeError();
  offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  bytes.insert(bytes.end(), component.begin(), component.end());
  bytes.push_back(0);
}

}  // namespace

CFilePath::CData* CFilePath::EmptyData() {
  // Shared by every default-constructed path; never freed by its owners, and its owner count
  // starts at 1 for the process's own hold so that it never reaches 0.
  static CData* const empty = new CData();
  return empty;
}

CFilePath::CFilePath() : m_data(EmptyData()) {
  m_data->owners.fetch_add(1, std::memory_order_relaxed);
}

CFilePath::CFilePath(const CFilePath& other) : m_data(other.m_data) {
  m_data->owners.fetch_add(1, std::memory_order_relaxed);
}

CFilePath::CFilePath(CFilePath&& other) noexcept : CFilePath() { std::swap(m_data, other.m_data); }

CFilePath& CFilePath::operator=(const CFilePath& other) {
  CData* const previous = m_data;
  other.m_data->owners.fetch_add(1, std::memory_order_relaxed);
  m_data = other.m_data;
  Release(previous);
  return *this;
}

CFilePath& CFilePath::operator=(CFilePath&& other) noexcept {
  std::swap(m_data, other.m_data);
  return *this;
}

CFilePath::~CFilePath() { Release(m_data); }

void CFilePath::Release(CData* data) {
  if (data->owners.fetch_sub(1, std::memory_order_acq_rel) == 1 && data != EmptyData()) delete data;
}

void CFilePath::MakeUnique() {
  // With one owner no other path can add one concurrently (only a copy of this object could),
  // so the check cannot race into a shared change.
  if (m_data != EmptyData() && m_data->owners.load(std::memory_order_acquire) == 1) return;
  auto copy = std::make_unique<CData>();
  copy->bytes = m_data->bytes;
  copy->offsets = m_data->offsets;
  Release(m_data);
  m_data = copy.release();
}

bool CFilePath::SetPath(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // Separators are ASCII, so the text is valid UTF-8 exactly when each of its components is.
  // A valid text replaces the components of a path this object alone holds in that path's own
  // storage (a record read row after row allocates nothing), room taken before anything is
  // dropped: the components take at most the text's bytes and one terminator, and there are
  // at most one more of them than separators. Otherwise (also for a text that lies in the
  // path's own bytes) the path is built aside, so that an encoding error leaves it as it was.
  std::unique_ptr<CData> fresh;
  CData* target = m_data;
  const auto own = [this](const char* at) {
    const auto* bytes = reinterpret_cast<const char*>(m_data->bytes.data());
    return std::less_equal<>()(bytes, at) && std::less<>()(at, bytes + m_data->bytes.size());
  };
  const bool checked = m_data != EmptyData() &&
                       m_data->owners.load(std::memory_order_acquire) == 1 &&
                       text.size() < std::numeric_limits<std::uint32_t>::max() - 1 &&
                       (text.empty() || !own(text.data())) && IsValidUtf8(text);
  if (checked) {
    const auto separators =
        static_cast<std::size_t>(std::count_if(text.begin(), text.end(), IsSeparator));
    target->bytes.reserve(text.size() + 1);
    target->offsets.reserve(separators + 1);
    target->bytes.clear();
    target->offsets.clear();
  } else {
    fresh = std::make_unique<CData>();
    target = fresh.get();
  }
  bool complete = true;
  const auto store = [&](std::string_view component) {
    if (!checked) CheckUtf8(component);
    // A valid text takes at least one byte per UTF-16 unit: only a longer one is counted.
    if (component.size() > kMaxComponentUnits && *Utf16Length(component) > kMaxComponentUnits)
      return false;
    AppendRun(target->bytes, target->offsets, component);
    return true;
  };

  std::size_t start = 0;
  // Root: a single leading separator is dropped; of a leading pair (\\server\share) the second
  // character is kept as the first component.
  if (!text.empty() && IsSeparator(text[0])) {
    start = 1;
    if (text.size() > 1 && IsSeparator(text[1])) {
      store(text.substr(1, 1));
      start = 2;
    }
  }
  for (std::size_t i = start; i <= text.size() && complete; ++i) {
    if (i < text.size() && !IsSeparator(text[i])) continue;
    if (i > start) complete = store(text.substr(start, i - start));
    start = i + 1;
  }

  if (fresh) {
    Release(m_data);
    m_data = fresh.release();
  }
  return complete;
}

void CFilePath::Clear() {
  CData* const previous = m_data;
  m_data = EmptyData();
  m_data->owners.fetch_add(1, std::memory_order_relaxed);
  Release(previous);
}

void CFilePath::AppendComponent(std::string_view component) {
  component = component.substr(0, component.find('\0'));
  CheckUtf8(component);
  MakeUnique();
  AppendRun(m_data->bytes, m_data->offsets, component);
}

void CFilePath::AppendPath(const CFilePath& other) {
  const CFilePath source(other);  // keeps the data alive and distinct when other is *this
  const std::uint32_t count = source.GetCount();
  if (count == 0) return;
  MakeUnique();
  for (std::uint32_t i = 0; i < count; ++i)
    AppendRun(m_data->bytes, m_data->offsets, source.RawComponent(i));
}

void CFilePath::PrependPath(const CFilePath& other) {
  const CFilePath source(other);
  if (source.GetLength() == 0) return;
  const auto& front = source.m_data->bytes;
  if (front.size() >= std::numeric_limits<std::uint32_t>::max() - m_data->bytes.size())
    throw EBufferSizeError();
  MakeUnique();
  const auto shift = static_cast<std::uint32_t>(front.size());
  m_data->bytes.insert(m_data->bytes.begin(), front.begin(), front.end());
  for (auto& offset : m_data->offsets) offset += shift;
  m_data->offsets.insert(m_data->offsets.begin(), source.m_data->offsets.begin(),
                         source.m_data->offsets.end());
}

void CFilePath::SetData(const void* bytes, std::uint32_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (p == nullptr) n = 0;
  // Bytes after the last zero byte belong to no component and are dropped.
  std::uint32_t kept = n;
  while (kept > 0 && p[kept - 1] != 0) --kept;
  // Data this path alone owns is refilled in place, so that paths decoded one after another
  // into one object reuse its storage. Room for everything is made before anything changes
  // (for the components: at most one per two bytes), so a failure leaves the path as it was.
  // Bytes from the data itself go to a fresh copy.
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const auto own = reinterpret_cast<std::uintptr_t>(m_data->bytes.data());
  const bool inPlace = m_data != EmptyData() &&
                       m_data->owners.load(std::memory_order_acquire) == 1 &&
                       (kept == 0 || from + kept <= own || from >= own + m_data->bytes.size());
  std::unique_ptr<CData> fresh;
  CData* target = m_data;
  if (!inPlace) {
    fresh = std::make_unique<CData>();
    target = fresh.get();
  }
  target->bytes.reserve(kept);
  target->offsets.reserve((kept + 1) / 2);
  target->bytes.assign(p, p + kept);
  target->offsets.clear();
  for (std::uint32_t i = 0, runStart = 0; i < kept; ++i) {
    if (p[i] != 0) continue;
    if (i > runStart) target->offsets.push_back(runStart);
    runStart = i + 1;
  }
  if (fresh) {
    // A fresh path keeps no more room than its components need.
    target->offsets.shrink_to_fit();
    Release(m_data);
    m_data = fresh.release();
  }
}

const std::uint8_t* CFilePath::GetData() const {
  return m_data->bytes.empty() ? kEmptyPathBytes : m_data->bytes.data();
}

std::uint32_t CFilePath::GetLength() const {
  return static_cast<std::uint32_t>(m_data->bytes.size());
}

std::uint32_t CFilePath::GetCount() const {
  return static_cast<std::uint32_t>(m_data->offsets.size());
}

std::string_view CFilePath::RawComponent(std::uint32_t index) const {
  if (index >= GetCount()) return {};
  const auto* run = m_data->bytes.data() + m_data->offsets[index];
  // Every run ends with a zero byte, so strlen stays inside the bytes.
  return std::string_view(reinterpret_cast<const char*>(run));
}

std::string_view CFilePath::CheckedComponent(std::uint32_t index) const {
  const auto component = RawComponent(index);
  CheckUtf8(component);
  return component;
}

std::string CFilePath::GetComponent(std::uint32_t index) const {
  return std::string(CheckedComponent(index));
}

std::string CFilePath::GetName() const {
  const std::uint32_t count = GetCount();
  return count == 0 ? std::string() : GetComponent(count - 1);
}

bool CFilePath::IsValidItemName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool CFilePath::IsValidItemPath() const {
  const std::uint32_t count = GetCount();
  if (count == 0) return false;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!IsValidItemName(RawComponent(i))) return false;
  return true;
}

bool CFilePath::ComponentsEqual(const CFilePath& other, std::uint32_t count,
                                bool caseSensitive) const {
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto mine = CheckedComponent(i);
    const auto theirs = other.CheckedComponent(i);
    if (caseSensitive ? mine != theirs : CompareNoCase(mine, theirs) != 0) return false;
  }
  return true;
}

bool CFilePath::StartsWith(const CFilePath& prefix, CFilePath* tail) const {
  // Held apart so that the tail may be this path or the prefix.
  const CFilePath self(*this);
  const CFilePath start(prefix);
  if (tail != nullptr) tail->Clear();
  const std::uint32_t count = start.GetCount();
  if (self.GetCount() < count || !self.ComponentsEqual(start, count, false)) return false;
  if (tail != nullptr)
    for (std::uint32_t i = count; i < self.GetCount(); ++i)
      tail->AppendComponent(self.CheckedComponent(i));
  return true;
}

bool CFilePath::IsEqual(const CFilePath& other, bool caseSensitive) const {
  return GetCount() == other.GetCount() && ComponentsEqual(other, GetCount(), caseSensitive);
}

bool CFilePath::IsSameFolder(const CFilePath& other) const {
  const std::uint32_t count = GetCount();
  return count == other.GetCount() && (count == 0 || ComponentsEqual(other, count - 1, false));
}

std::string CFilePath::Join(char separator, std::uint32_t count, bool leadingSeparator) const {
  std::string out;
  if (count == 0) {
    if (leadingSeparator) out.push_back(separator);
    return out;
  }
  // The serialised form holds every component and one byte after each: room for the
  // separators and a leading one.
  out.reserve(GetLength() + 1);
  const auto first = CheckedComponent(0);
  const bool rooted = !first.empty() && IsSeparator(first[0]);
  if (leadingSeparator && !rooted && !IsDrive(first)) out.push_back(separator);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(separator);
    const auto component = CheckedComponent(i);
    // The root marker of a network path is written in the form's own separator, so that
    // either form parses back to the same path.
    if (i == 0 && rooted && component.size() == 1)
      out.push_back(separator);
    else
      out.append(component);
  }
  return out;
}

std::string CFilePath::GetPath(bool leadingSeparator) const {
  return Join('/', GetCount(), leadingSeparator);
}

std::string CFilePath::ToWindowsString() const { return Join('\\', GetCount(), true); }

std::string CFilePath::GetFolderWindows() const {
  const std::uint32_t count = GetCount();
  if (count <= 1) return "\\";
  return Join('\\', count - 1, false) + '\\';
}

}  // namespace KORVAN::VCM
