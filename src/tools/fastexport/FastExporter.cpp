// The exporter object and the export on an open source.

#include "tools/fastexport/FastExporter.h"

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "serverobjects/view/CReposView.h"
#include "tools/fastexport/Messages.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"
#include "vdb_sqlite/CChangeFileQuerySQLite.h"

namespace KORVAN::FastExport {

FastExporter::FastExporter(std::FILE* out, std::FILE* err)
    : m_err(err), m_writer(out), m_placeholder(Messages::kDefaultPlaceholderAddress) {}

FastExporter::~FastExporter() = default;

FastExporter::TRuntime::TRuntime() = default;
FastExporter::TRuntime::~TRuntime() = default;

void FastExporter::Diagnostic(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), m_err);
}

void FastExporter::Fail(const std::string& text) {
  Diagnostic(text);
  m_failed = true;
}

bool FastExporter::Export(const TExportSource& source, const std::string& streamName) {
  m_writer.WriteFeatureDone();
  m_source = source;
  if (!m_forcedText.empty()) ParseStreamList(m_forcedText, m_forced);
  if (!m_ignoredText.empty()) ParseStreamList(m_ignoredText, m_ignored);

  // A record that cannot be read ends the walk, whether it is met while the streams are loaded
  // or while the changes are written; what was written stays, and the run fails.
  try {
    m_folderIterator.Open(source.Folders, 0);
    m_folderRevIterator.Open(source.FolderRevisions, 0);
    m_fileIterator.Open(source.Files, 0);
    m_fileRevIterator.Open(source.FileRevisions, 0);
    m_streamIterator.Open(source.Streams, 0);
    m_clientIdentityIterator.Open(source.ClientIdentities, 0);
    m_userIterator.Open(source.Users, 0);
    m_joinedChangeFiles = VDB::CChangeFileQuerySQLite::IsAvailable(
        *source.ChangeItems, *source.Files, *source.FileRevisions);
    std::string text;
    std::string why;
    if (!LoadStreams(streamName, why)) {
      Fail(VCM::Printf(text, Messages::kUnableToLoadStream, streamName) + why);
      return Finish();
    }
    ReportLostStreams();
    ExportChanges(*m_root);
  } catch (const EBaseException& error) {
    Fail("** " + error.GetMessageText() + "\n");
  }
  // Only a whole export says so: git fast-import refuses a stream without it.
  if (!m_failed) m_writer.WriteDone();
  return Finish();
}

bool FastExporter::Finish() {
  std::string text;
  if (!m_writer.Finish()) {
    Fail(VCM::Printf(text, Messages::kOutputFailed,
                     VCM::GetSystemErrorText(m_writer.GetOutputError())));
  }
  return !m_failed;
}

}  // namespace KORVAN::FastExport
