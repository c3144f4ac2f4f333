#pragma once
// CFilePath: the value type of every repository path (change items, workspace changes, locks,
// shared folders, paths in client messages). A path is a list of components; its text forms
// join them with '/' or '\'. Both separators are accepted when a text is parsed, and paths
// compare without regard to case (CompareNoCase) unless asked otherwise.
//
// Serialised form (stored by the record and message codecs after their own length field):
//
//   OFFSET SIZE DESCRIPTION
//      0     n  component 0, UTF-8, no zero bytes
//      n     1  0
//    n+1     m  component 1, UTF-8
//  n+1+m     1  0
//    ...        and so on for every component
//
// Example: src and main.c serialise as "src\0main.c\0" (11 bytes). A reader skips empty runs
// (two zero bytes in a row).
//
// A network path \\server\share keeps one separator as its first component (the root marker);
// the text forms turn it back into a pair of separators.
//
// Copies share their component data through an atomic owner count, so copies may live and
// die on different threads; a change first takes a private copy. One path object must not be
// used by two threads at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

class CFilePath {
 public:
  // Longest component SetPath accepts, in UTF-16 units.
  static constexpr std::size_t kMaxComponentUnits = 127;
  // Per component of the serialised form: the terminating zero byte.
  static constexpr std::uint32_t kTerminatorSize = 1;

  CFilePath();
  CFilePath(const CFilePath& other);
  CFilePath(CFilePath&& other) noexcept;
  CFilePath& operator=(const CFilePath& other);
  CFilePath& operator=(CFilePath&& other) noexcept;
  ~CFilePath();

  // Replaces the path by the components of a text (which ends at its first zero character).
  // '/' and '\' separate; empty components are skipped; a single leading separator is dropped
  // and a leading pair keeps one separator as the first component. A component longer than
  // kMaxComponentUnits stops the parse: the components before it remain and the result is
  // false. A component that is not valid UTF-8 throws EFilePathEncodingError and leaves the
  // path unchanged.
  bool SetPath(std::string_view text);
  void Clear();

  // Appends one component as it is (no splitting; it ends at its first zero character; an
  // empty text gives an empty component). Not valid UTF-8: EFilePathEncodingError, path
  // unchanged. A path whose serialised form would pass 4 GiB throws EBufferSizeError.
  void AppendComponent(std::string_view component);
  void AppendPath(const CFilePath& other);
  // Inserts the other's components in front of the own ones.
  void PrependPath(const CFilePath& other);

  // Replaces the content by serialised bytes. Each run of non-zero bytes ended by a zero byte is
  // a component; empty runs are skipped; trailing bytes without a zero byte are dropped, so that
  // a later append cannot merge with them. Components are checked for UTF-8 when read.
  void SetData(const void* bytes, std::uint32_t n);
  const std::uint8_t* GetData() const;
  std::uint32_t GetLength() const;

  std::uint32_t GetCount() const;
  // Component i; the empty text for an index at or past the count. Not valid UTF-8 (possible
  // after SetData): EFilePathEncodingError.
  std::string GetComponent(std::uint32_t index) const;
  // Component i as stored, unchecked (writers that mend what is not UTF-8 take it); the empty
  // text past the count. The view is valid until the path changes.
  std::string_view GetStoredComponent(std::uint32_t index) const { return RawComponent(index); }
  // The last component, or the empty text for an empty path.
  std::string GetName() const;

  // True when each component of the prefix equals the one at the same place (without regard to
  // case); an empty prefix matches every path. A given tail is emptied first and on success
  // receives the remaining components.
  bool StartsWith(const CFilePath& prefix, CFilePath* tail = nullptr) const;
  // Same count and every component equal, exactly or without regard to case.
  bool IsEqual(const CFilePath& other, bool caseSensitive = false) const;
  // Same count and every component but the last equal without regard to case.
  bool IsSameFolder(const CFilePath& other) const;

  // Whether the component may name a new file or folder of a repository: not empty, not "."
  // or "..", and holding no '/', '\' or control character (below 0x20, and 0x7F). Such names
  // would split differently in the text forms (and on other back ends), or make a tree that
  // other tools refuse; paths stored before are still read whatever they hold.
  static bool IsValidItemName(std::string_view name);
  // At least one component, and every component a valid item name.
  bool IsValidItemPath() const;

  // Components joined with '/'. With the flag a '/' goes in front unless the first component
  // is a drive ("C:") or begins with a separator.
  std::string GetPath(bool leadingSeparator) const;
  // Components joined with '\', with a '\' in front unless the first component is a drive or
  // begins with a separator.
  std::string ToWindowsString() const;
  // All components but the last joined with '\', followed by '\'; a single '\' for a path of
  // one or no component.
  std::string GetFolderWindows() const;

 private:
  struct CData;

  static CData* EmptyData();
  void MakeUnique();
  static void Release(CData* data);
  // Component i as stored; the empty text past the count.
  std::string_view RawComponent(std::uint32_t index) const;
  // The same; throws EFilePathEncodingError when it is not valid UTF-8.
  std::string_view CheckedComponent(std::uint32_t index) const;
  bool ComponentsEqual(const CFilePath& other, std::uint32_t count, bool caseSensitive) const;
  std::string Join(char separator, std::uint32_t count, bool leadingSeparator) const;

  CData* m_data;
};

}  // namespace KORVAN::VCM
