#pragma once
// The root of the system's exception family. Every failure travels as a subclass of
// EBaseException, thrown by value and caught by reference. An exception carries its own fields
// and answers one question: its message text.

#include <cstdint>
#include <string>

#include "vcm/Messages.h"

namespace KORVAN {

class EBaseException {
 public:
  virtual ~EBaseException() = default;
  virtual std::string GetMessageText() const = 0;

 protected:
  EBaseException() = default;
  EBaseException(const EBaseException&) = default;
  EBaseException& operator=(const EBaseException&) = default;
};

namespace VCM {
// Replaces the first "%d" of a fixed message with a number; the fixed texts of the containers
// and several subsystems carry one such slot.
inline std::string FormatIndexMessage(const char* text, std::int64_t value) {
  std::string out(text);
  const auto at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(value));
  return out;
}
}  // namespace VCM

// A container index outside the elements in use.
class EArrayIndexOutOfRange : public EBaseException {
 public:
  explicit EArrayIndexOutOfRange(std::int32_t index) : m_index(index) {}
  std::int32_t GetIndex() const { return m_index; }
  std::string GetMessageText() const override {
    return VCM::FormatIndexMessage(VCM::Messages::kArrayIndexOutOfRange, m_index);
  }

 private:
  std::int32_t m_index;
};

// A map position whose pair index lies outside the pairs in use.
class EMapIndexOutOfRange : public EBaseException {
 public:
  explicit EMapIndexOutOfRange(std::int32_t index) : m_index(index) {}
  std::int32_t GetIndex() const { return m_index; }
  std::string GetMessageText() const override {
    return VCM::FormatIndexMessage(VCM::Messages::kMapIndexOutOfRange, m_index);
  }

 private:
  std::int32_t m_index;
};

// An exception whose whole message is a fixed text; the codecs' failures are of this shape.
template <const char* Text>
class EFixedTextException : public EBaseException {
 public:
  std::string GetMessageText() const override { return Text; }
};

}  // namespace KORVAN
