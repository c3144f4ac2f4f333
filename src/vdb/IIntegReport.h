#pragma once
// IIntegReport: where an integrity check sends its findings. An info line only informs; an
// error line reports a finding, and the implementer counts it. Lines are complete texts
// without a trailing newline.

#include <string>

namespace KORVAN::VDB {

class IIntegReport {
 public:
  virtual ~IIntegReport() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Error(const std::string& line) = 0;

 protected:
  IIntegReport() = default;
  IIntegReport(const IIntegReport&) = default;
  IIntegReport& operator=(const IIntegReport&) = default;
};

}  // namespace KORVAN::VDB
