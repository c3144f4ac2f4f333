#include "platform/CodePageText.h"

#include <iconv.h>

#include <cerrno>

namespace KORVAN::Platform {

namespace {

// Closes the conversion descriptor on every way out.
class CIconv {
 public:
  explicit CIconv(const std::string& from) : m_handle(iconv_open("UTF-8", from.c_str())) {}
  ~CIconv() {
    if (IsOpen()) iconv_close(m_handle);
  }
  CIconv(const CIconv&) = delete;
  CIconv& operator=(const CIconv&) = delete;
  bool IsOpen() const { return m_handle != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return m_handle; }

 private:
  iconv_t m_handle;
};

}  // namespace

bool ConvertCodePageToUtf8(const std::string& codePage, const std::uint8_t* bytes,
                           std::size_t count, std::string& out) {
  CIconv converter(codePage);
  if (!converter.IsOpen()) return false;
  // A byte of a code page becomes at most four bytes of UTF-8.
  std::string converted(count * 4 + 4, '\0');
  // iconv's interface takes non-const input; it does not write through it.
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  std::size_t inLeft = count;
  char* to = converted.data();
  std::size_t toLeft = converted.size();
  if (iconv(converter.Get(), &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1))
    return false;  // EILSEQ, EINVAL (cut sequence) or E2BIG, which the size above rules out
  // Flush a stateful encoding's shift back to its initial state.
  if (iconv(converter.Get(), nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1))
    return false;
  converted.resize(converted.size() - toLeft);
  out += converted;
  return true;
}

}  // namespace KORVAN::Platform
