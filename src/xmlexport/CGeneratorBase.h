#pragma once
// CGeneratorBase: one writer of the repository XML export. Generate writes what the context's
// current step stands for into the context's output and sets the next step; the writers keep
// nothing between steps but work records, so an export can stop after any step.

#include <cstdint>

namespace KORVAN::VSX {

class CContext;

// Ids are written as signed 32-bit numbers.
inline std::int32_t Id(std::uint32_t value) { return static_cast<std::int32_t>(value); }

class CGeneratorBase {
 public:
  CGeneratorBase() = default;
  virtual ~CGeneratorBase() = default;
  CGeneratorBase(const CGeneratorBase&) = delete;
  CGeneratorBase& operator=(const CGeneratorBase&) = delete;

  virtual void Generate(CContext& context) = 0;
};

}  // namespace KORVAN::VSX
