#pragma once
// Fixed texts of the reports and their templates. Tests compare them exactly.

namespace KORVAN::VSO::ReportMessages {

// An XSLT upload that was not kept; %u the limit in UTF-16 units.
inline constexpr const char kUploadTooLong[] = "The uploaded XSLT exceeds %u UTF-16 units.";
// The report-template folder could not be listed; %s the folder, %s the system's reason.
inline constexpr const char kFolderUnreadable[] = "Unable to list the folder '%s': %s";

}  // namespace KORVAN::VSO::ReportMessages
