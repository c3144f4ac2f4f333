/*
 * Merges one change into another stream entirely on the server and submits the result as a new
 * changeset. Setup checks the streams, begins the changeset and configures a merge processor; Run
 * then feeds the processor's actions to the submit sequence in small steps; Finish commits. Run
 * and Finish need a Setup that returned true. Processor and submit sequence share one transaction,
 * so the current action and the processor have to be destroyed before the sequence. The first
 * failure sets Failed, and Run then gives up the whole changeset, so a merge is never committed in
 * part after a failed step.
 */
#include "serverobjects/merge/CQuickMergeProxy.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/System.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/merge/CFourWayText.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/merge/TMergeAction.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "streams/CFileReadStream.h"
#include "streams/CFileWriteStream.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemEncoding.h"
#include "vcm/SystemUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

// Policy 1 "Automatic Merge": the user may have the server merge texts for him.
// File rights the destination lookups ask for.
constexpr std::uint32_t kRightEdit = 0x4;

// Begins with a blank and is also the mark MergedClientText searches for, so changing it would
// leave older suffixes unrecognised and in place.
constexpr const char kMergedByPart[] = " [Merged by ";
// The private folder of one quick merge, made by mkdtemp inside the server's private folder.
constexpr const char kFolderTemplate[] = "/QMergeXXXXXX";

// The merged text is written as text with CR LF line breaks and no byte-order mark; the
// text merge sets the encodings and the line-break style it writes.
constexpr VFH::StreamFlags kQuickMergedWriteMode =
    VFH::StreamFlag::kTextMode | VFH::StreamFlag::kCRLFLineEnds | VFH::StreamFlag::kNoByteOrderMark;
// Read back as the destination's file type says.
constexpr VFH::StreamFlags kQuickMergedReadMode =
    VFH::StreamFlag::kTextMode | VFH::StreamFlag::kCRLFLineEnds | VFH::StreamFlag::kForceConversion;

// The letters are compared exactly, so upper and lower case are different flags.
bool HasFlag(const VDB::TMIMERecord& type, char letter) {
  return type.Flags.find(letter) != std::string::npos;
}

}  // namespace

// The submit sequence exists from the start, because Setup looks up the change in its transaction
// before the changeset is begun. Processor and private folder follow in Setup.
CQuickMergeProxy::CQuickMergeProxy(VSM::CConnection* connection, CReposView* view,
                                   ISubmitProxyMsgHandler* handler, bool quiet)
    : View(view),
      Connection(connection),
      SubmitSequence(
          std::make_unique<CSubmitSequence>(view, handler, nullptr, connection, false, quiet)),
      Handler(handler),
      Quiet(quiet) {}

CQuickMergeProxy::~CQuickMergeProxy() {
  // The action's streams may read a file of the folder: they go first.
  CurrentAction.reset();
  Processor.reset();
  SubmitSequence.reset();
  // Comes last, when no stream can have a file of the folder open any more. The name is empty if
  // no Setup got as far as making the folder.
  if (!TempFolder.empty()) VCM::RemoveDirectoryTree(TempFolder, true, true);
}

std::string CQuickMergeProxy::MergedClientText(const std::string& original,
                                               const std::string& client) {
  // A suffix of an earlier merge is replaced, not extended: "ws1 [Merged by a]" merged by client b
  // becomes "ws1 [Merged by b]". A mark at position 0 is kept, since cutting there would leave
  // nothing of the original text.
  std::string text = original;
  const std::size_t earlier = text.find(kMergedByPart);
  if (earlier != std::string::npos && earlier > 0) text.resize(earlier);
  return text + kMergedByPart + client + "]";
}

bool CQuickMergeProxy::Setup(std::uint32_t sourceStreamId, const std::string& changeRef,
                             std::uint32_t destinationStreamId, const std::string& description,
                             std::string& newChangeRef, std::uint16_t options) {
  // A proxy can be set up again: what is left of the previous run goes first, the action before
  // its processor.
  CurrentAction.reset();
  Processor.reset();
  // An abandoned run gave its changeset up: a new set-up begins one of its own.
  if (!SubmitSequence)
    SubmitSequence =
        std::make_unique<CSubmitSequence>(View, Handler, nullptr, Connection, false, Quiet);
  VSM::CRepository& repository = View->GetRepository();

  // Stays in use if the change is not found. That is not refused here; the processor can answer
  // with a kChangeNotFound action, which fails the run in Step.
  std::string original = kUnknownClient;
  {
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                           SubmitSequence->Transaction);
    VDB::TChangeRecord change;
    change.ChangeID = changeRef;
    if (changes.GetEqual(change)) {
      // Nothing is merged from or into a stream the user may not see, and nothing of one is
      // looked at: the refusal comes before the changeset is begun.
      if (IsHiddenStream(*View, change.StreamID)) {
        Failed = true;
        return false;
      }
      original = change.Client;
    }
  }
  // The change's own stream was tested above only if the change was found, and it need not be the
  // source stream given here, so both given streams are tested as well.
  if (IsHiddenStream(*View, sourceStreamId) || IsHiddenStream(*View, destinationStreamId)) {
    Failed = true;
    return false;
  }
  const std::string client = Connection != nullptr ? Connection->GetClientName() : std::string();
  // Begin answers true on failure, the opposite of AddFileStart, Commit and the other calls of the
  // sequence used below.
  if (SubmitSequence->Begin(description, destinationStreamId, 0, std::string(), VCM::TIdentity(),
                            VCM::CFilePath(), wxDateTime(), MergedClientText(original, client), 0,
                            CArray<std::uint32_t>())) {
    Failed = true;
    return false;
  }
  // Kept for StartEdit, MergeEditText and DeleteFile, which look up the destination's files in
  // this stream.
  DestinationStreamID = destinationStreamId;
  // The caller's reference is filled in before the set-up is finished. It may name a changeset
  // that is given up further down, so the return value decides whether it counts.
  newChangeRef = SubmitSequence->GetChangeReference();
  Done = false;
  Failed = false;

  // The processor reads in the transaction of the changeset. That is why it must be gone before
  // the submit sequence is dropped.
  Processor = std::make_unique<CMergeProcessor>(*View, Connection, destinationStreamId,
                                                SubmitSequence->Transaction);
  if ((options & kOptionMergeIntegrated) != 0) {
    SubmitSequence->AlwaysLinkIntegrations = true;
    Processor->Options = CMergeProcessor::kMergeIntegrated;
  } else {
    Processor->Options = 0;
  }

  {
    VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexSrcDst);
    VDB::TMergePathRecord path;
    path.SrcStreamID = sourceStreamId;
    path.DstStreamID = destinationStreamId;
    // The path filters are stored for the exact pair of source and destination stream. Without a
    // record for the pair the processor runs unfiltered.
    if (paths.GetEqual(path)) {
      Processor->SetPathFilters(wxString::FromUTF8(path.GetPathList1()),
                                wxString::FromUTF8(path.GetPathList2()));
    }
  }

  // The same settings a client of CMergeState makes with requests 3, 9, 10 and 4, here fixed to a
  // single listed change and a single folder pair.
  Processor->CurrentStreamID = sourceStreamId;
  Processor->Mode = CMergeProcessor::kListedChanges;
  Processor->ChangeRefs.Add(changeRef);
  Processor->AddFolderPair(VCM::CFilePath(), VCM::CFilePath(), 0, false);

  // A folder of its own, made in one step under a random name: nobody can have prepared it.
  const std::string parent = Processor->GetTempFolder();
  const std::optional<std::string> folder =
      parent.empty() ? std::nullopt
                     : Platform::CreateDirectoryFromTemplate(parent + kFolderTemplate);
  // Covers both an unknown parent folder and a failed creation. The changeset has been begun by
  // now, so it has to be given up and not just left.
  if (!folder) {
    Abandon();
    return false;
  }
  TempFolder = *folder;
  // A processor that cannot start has reported why; nothing of the changeset may be committed.
  if (!Processor->Init()) Abandon();
  return !Failed;
}

bool CQuickMergeProxy::HoldsTransaction() const {
  return SubmitSequence && SubmitSequence->Transaction != nullptr;
}

void CQuickMergeProxy::Abandon() {
  // The action's streams and the processor's iterators read in the transaction: they go first.
  CurrentAction.reset();
  Processor.reset();
  // Dropping the sequence without a commit gives up the changeset. Failed then makes Finish answer
  // kFailed, Done makes Run return at once, and a later Setup finds no sequence and creates a new
  // one.
  SubmitSequence.reset();
  Failed = true;
  Done = true;
}

// True asks for another call, false means the run is over. The number of steps per call is
// limited, so a long merge gives control back to the caller in between.
bool CQuickMergeProxy::Run() {
  if (Done) return false;
  CMergeQueues& queues = Processor->GetQueues();
  for (int step = 0; step < kStepsPerRun; ++step) {
    if (!CurrentAction) {
      if (queues.GetCount() == 0) {
        // The handler is told of the end once: Done is set right after, and later calls return
        // before they get here.
        if (Handler != nullptr) Handler->NotifyEnd(Failed);
        Done = true;
        return false;
      }
      CurrentAction.reset(Processor->NextAction());
      // An empty answer uses up a step and is asked for again, until the queues are empty.
      if (!CurrentAction) continue;
    }
    Step();
    // Nothing of a failed run can be committed: its transaction goes at once, for the
    // repository's other writers, and the run ends with the failure told.
    if (Failed) {
      // Abandon destroys the processor the queues reference came from, so the loop must not go on
      // after it.
      Abandon();
      if (Handler != nullptr) Handler->NotifyEnd(true);
      return false;
    }
  }
  return true;
}

// Stricter than CMergeState::HandleAction: there an unmergeable file is a notice and the merge
// goes on, here the same action types set Failed and end the run, because no user is there to
// settle the file by hand.
void CQuickMergeProxy::Step() {
  TMergeAction& action = *CurrentAction;
  switch (action.Type) {
    case TMergeAction::kAddFile: StepAdd(); return;
    case TMergeAction::kEditFile: StepEdit(); return;
    case TMergeAction::kDeleteFile: DeleteFile(); return;
    case TMergeAction::kDeleteFolder: {
      // A folder that cannot go stays; the files merged into it are what counts.
      std::uint32_t excluded = 0;
      // The result is deliberately not tested, in contrast to the folder creation below, where a
      // refusal fails the run.
      SubmitSequence->DeleteFolder(action.TargetPath, excluded, nullptr);
      DropAction();
      return;
    }
    case TMergeAction::kCreateFolder:
      if (!SubmitSequence->AddFolder(0, action.TargetPath, nullptr, false, nullptr)) Failed = true;
      DropAction();
      return;
    case TMergeAction::kSourceMissing:
      return FailAction(SubmitFailureKind::MergeFileNotFound, action.SourcePath, VSM::Event::W0490);
    case TMergeAction::kNoPermission:
      return FailAction(SubmitFailureKind::EditDenied, action.SourcePath, VSM::Event::W0491);
    case TMergeAction::kTextMergeFailed:
      return FailAction(SubmitFailureKind::MergeFailed, action.SourcePath, VSM::Event::W0492);
    case TMergeAction::kNoBase:
      return FailAction(SubmitFailureKind::MergeBaseUnreadable, action.SourcePath,
                        VSM::Event::W0493);
    case TMergeAction::kNoContent:
      return FailAction(SubmitFailureKind::MergeFileUnreadable, action.SourcePath,
                        VSM::Event::W0494);
    case TMergeAction::kAddEditNotMerged:
      return FailAction(SubmitFailureKind::MergeNoCommonBase, action.SourcePath, VSM::Event::W0495);
    case TMergeAction::kDeleteNotMerged:
      return FailAction(SubmitFailureKind::MergeDeleteNoCommonBase, action.SourcePath,
                        VSM::Event::W0496);
    case TMergeAction::kChangeNotFound:
      // There is no file to name, so the path is empty and ReportFailure leaves it out of the
      // event.
      return FailAction(SubmitFailureKind::MergeInvalidChange, VCM::CFilePath(), VSM::Event::W0511);
    case TMergeAction::kEnd:
      // An end action fails the run without a report from here.
      Failed = true;
      DropAction();
      return;
    default:
      // Folder walks, notices the merge can live with (an edit of a file deleted here, a
      // delete done already, a binary base).
      DropAction();
      return;
  }
}

void CQuickMergeProxy::ReportFailure(SubmitFailureKind kind, const VCM::CFilePath& path,
                                     VSM::TEventRow row) {
  // A handler gets the failure in place of the event, even on a quiet proxy. The event row is used
  // only without a handler, and only if the proxy is not quiet.
  if (Handler != nullptr) {
    TSubmitFailure failure;
    failure.Kind = kind;
    failure.Path = path;
    Handler->OnFailure(failure);
  } else if (!Quiet) {
    if (path.GetCount() == 0)
      View->ReportEvent(row);
    else
      View->ReportEvent(row, path.ToWindowsString());
  }
}

void CQuickMergeProxy::FailAction(SubmitFailureKind kind, const VCM::CFilePath& path,
                                  VSM::TEventRow row) {
  // Reporting has to come first: the path usually lies inside the current action, which DropAction
  // destroys.
  ReportFailure(kind, path, row);
  Failed = true;
  DropAction();
}

void CQuickMergeProxy::DropAction() {
  // Frees the finished action and its streams before the processor is asked for the next one. The
  // result may be null; Run then asks again.
  CurrentAction.reset();
  CurrentAction.reset(Processor->NextAction());
}

// ---- file adds ----------------------------------------------------------------------------

void CQuickMergeProxy::StepAdd() {
  TMergeAction& action = *CurrentAction;
  if (action.FirstPass) {
    action.FirstPass = 0;
    // The sequence takes the hash together with the start of the file, so the content is read
    // through once for it before any data is sent.
    if (action.HashContent) action.HashContentStream(ChunkBuffer);
    bool needData = true;
    if (!SubmitSequence->AddFileStart(
            0, action.TargetPath, &action.ContentHash, View->GetApplication().GetClock().Now(),
            action.SourceMIMEType, action.Integrations, false, &needData, nullptr)) {
      Failed = true;
      DropAction();
      return;
    }
    // If the sequence wants the content, each later step passes one chunk and a read of nothing
    // leads to the end: two chunks make four steps. If it does not, the file is started and ended
    // in this one step.
    if (needData) return;
  } else if (action.ReadContentChunk(ChunkBuffer) != 0) {
    if (!SubmitSequence->AddFileData(ChunkBuffer)) {
      Failed = true;
      DropAction();
    }
    return;
  }
  action.ContentStream.reset();
  if (!SubmitSequence->AddFileEnd(nullptr)) Failed = true;
  DropAction();
}

// ---- file edits ---------------------------------------------------------------------------

void CQuickMergeProxy::StepEdit() {
  TMergeAction& action = *CurrentAction;
  if (action.FirstPass) {
    action.FirstPass = 0;
    // The result needs no test. On failure StartEdit has already replaced the action, so the only
    // safe thing is to leave without touching the reference.
    StartEdit();
    return;
  }
  if (action.ReadContentChunk(ChunkBuffer) != 0) {
    if (!SubmitSequence->EditFileData(ChunkBuffer)) {
      Failed = true;
      DropAction();
    }
    return;
  }
  // For a merged text hashing was turned on in MergeEditText, so the hash is known only now that
  // the last chunk has been read. It must be taken before the stream is destroyed.
  if (action.HashContent && action.ContentStream)
    action.ContentHash = action.ContentStream->FinishHash();
  action.ContentStream.reset();
  if (!SubmitSequence->EditFileEnd(&action.ContentHash)) Failed = true;
  DropAction();
}

// Finds the destination's file, merges the texts if both sides have changed it, and starts the
// edit in the sequence. On false the action has been dropped and Failed is set.
bool CQuickMergeProxy::StartEdit() {
  TMergeAction& action = *CurrentAction;
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator folders(repository.GetFolderTable(), 0, SubmitSequence->Transaction);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, SubmitSequence->Transaction);
  const VDB::TMIMERecord targetType = repository.GetMIMERecord(action.TargetMIMEType);

  VDB::TFileRecord file;
  VDB::TFileRevRecord revision;
  bool permitted = true;
  bool deleted = false;
  std::uint32_t fileId =
      View->GetFileRevision(folders, folderRevisions, file, revision, action.TargetPath,
                            DestinationStreamID, 0, kRightEdit, false, permitted, false);
  // The second lookup also accepts deleted files. A file found only by it is edited as a deleted
  // one, which EditFileStart is told through its flag. The permission is set back first, as the
  // failed lookup may have changed it.
  if (fileId == 0) {
    permitted = true;
    fileId = View->GetFileRevision(folders, folderRevisions, file, revision, action.TargetPath,
                                   DestinationStreamID, 0, kRightEdit, true, permitted, false);
    deleted = fileId != 0;
  }
  if (fileId == 0) {
    FailAction(SubmitFailureKind::FileMissing, action.TargetPath, VSM::Event::W0485);
    return false;
  }
  if (!permitted) {
    FailAction(SubmitFailureKind::EditDenied, action.TargetPath, VSM::Event::W0486);
    return false;
  }
  // The destination changed the file since the common base: its text and the change's meet.
  if (!deleted && revision.RevHash != action.BaseHash &&
      !MergeEditText(file, revision, targetType)) {
    // MergeEditText has reported the failure and dropped the action. If the destination still has
    // the hash of the base, or the file is deleted there, no merge is tried and the change's
    // content goes in as it is.
    return false;
  }
  // The revision is read from the action and not from the record above, because MergeEditText
  // replaces it there when it merges.
  if (!SubmitSequence->EditFileStart(
          action.TargetRevision, action.TargetPath, action.RenamePath, nullptr,
          View->GetApplication().GetClock().Now(),
          action.MIMETypeChanged ? action.SourceMIMEType : action.TargetMIMEType,
          action.Integrations, deleted, false, false, nullptr)) {
    Failed = true;
    DropAction();
    return false;
  }
  return true;
}

bool CQuickMergeProxy::MergeEditText(const VDB::TFileRecord& file,
                                     const VDB::TFileRevRecord& revision,
                                     const VDB::TMIMERecord& targetType) {
  TMergeAction& action = *CurrentAction;
  // A copy, as the original goes with the action when fail drops it. After fail the action
  // reference is dead, so each use of it returns at once.
  const VCM::CFilePath target = action.TargetPath;
  const auto fail = [&]() {
    FailAction(SubmitFailureKind::MergeBaseDiffers, target, VSM::Event::W0487);
    return false;
  };
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator revisions(repository.GetFileRevTable(), 0, SubmitSequence->Transaction);
  VDB::TStreamRecord destination;
  // The third text of the merge: the destination's file at the revision the lookup in StartEdit
  // found.
  std::unique_ptr<VFH::CReadStream> mine = repository.OpenRevisionStream(
      file, Processor->GetTargetStream(destination), revision.Revision, revisions);
  if (!mine) return fail();

  const VDB::TMIMERecord sourceType = repository.GetMIMERecord(action.SourceMIMEType);
  constexpr auto kBinary = VDB::TMIMERecord::kFileTypeBinary;
  // Only texts are merged, only where the policy allows it for the destination stream, and only if
  // base and content can both be read. Each refusal is reported in the same way, as a base that
  // differs.
  if (sourceType.GetFileType() == kBinary || targetType.GetFileType() == kBinary ||
      !View->HasPolicy(VSM::Policy::kAutomaticMerge, DestinationStreamID) || !action.BaseStream ||
      !action.ContentStream) {
    return fail();
  }

  CFourWayText text;
  const int sourceEncoding = static_cast<int>(sourceType.GetBasicFileType());
  const int targetEncoding = static_cast<int>(targetType.GetBasicFileType());
  // The base is decoded like the change's content, with the encoding of the source type; only the
  // destination's text uses that of the target type.
  if (!text.Merge(*action.BaseStream, *action.ContentStream, *mine,
                  {sourceEncoding, sourceEncoding, targetEncoding})) {
    return fail();
  }

  // Lies in the private folder of this run and stays there, since StepEdit still reads it; the
  // destructor removes it with the folder.
  const std::string path = VCM::CreateTempFileIn(TempFolder, std::string());
  int encoding = static_cast<int>(targetType.GetFileType());
  // An auto-detect type names no encoding to write in, so the one the merged text reports is used.
  if (encoding == VDB::TMIMERecord::kFileTypeAutoDetect) encoding = text.GetEncoding();
  // Bare line feeds are written only if the target type carries the flag and the text itself uses
  // them.
  const bool useLF = HasFlag(targetType, 'L') && text.UsesLF();
  {
    VFH::CFileWriteStream writer;
    if (path.empty() || !writer.Open(path, kQuickMergedWriteMode)) return fail();
    writer.SetEncodings(VFH::kEncodingUtf16LE, encoding);
    const std::u16string label =
        VCM::ToUtf16(std::filesystem::path(path).filename().string()).value_or(std::u16string());
    try {
      const bool written = text.Write(writer, label, 1, encoding, useLF);
      // The file is closed within the block, so that everything is written before it is opened
      // again for reading below.
      writer.Close();
      if (!written) return fail();
    } catch (const EBaseException&) {
      return fail();
    }
  }

  VFH::StreamFlags mode = kQuickMergedReadMode;
  if (HasFlag(targetType, 'd')) mode |= VFH::StreamFlag::kNoByteOrderMark;
  if (HasFlag(targetType, 'k')) mode |= VFH::StreamFlag::kKeywords;
  auto merged = std::make_unique<VFH::CFileReadStream>();
  try {
    if (!merged->Open(path, mode)) return fail();
    merged->SetEncodings(static_cast<int>(targetType.GetFileType()), targetEncoding);
    // Goes back to the start after the encodings are set, so that the first chunk is read with
    // them from the beginning of the file.
    merged->Rewind();
  } catch (const EBaseException&) {
    return fail();
  }
  // Must be on before the first chunk is read. The hash that came with the action belongs to the
  // change's own content and does not fit the merged text.
  merged->SetHashOn(true);

  action.HasBase = revision.Revision != 0 ? 1 : 0;
  // The edit now builds on the revision whose text went into the merge: if the destination stands
  // at revision 5, the sequence is told 5.
  action.TargetRevision = revision.Revision;
  // Replaces and closes the change's own stream, which the merge has finished with. From here
  // StepEdit sends the merged text.
  action.ContentStream = std::move(merged);
  action.HashContent = 1;
  return true;
}

// ---- file deletes -------------------------------------------------------------------------

void CQuickMergeProxy::DeleteFile() {
  TMergeAction& action = *CurrentAction;
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator folders(repository.GetFolderTable(), 0, SubmitSequence->Transaction);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, SubmitSequence->Transaction);
  VDB::TFileRecord file;
  VDB::TFileRevRecord revision;
  bool permitted = true;
  // Deleted files are not looked for here, so a file that is gone from the destination fails the
  // run. A delete the processor already knows to be done arrives as another action type and is
  // dropped in Step.
  if (View->GetFileRevision(folders, folderRevisions, file, revision, action.TargetPath,
                            DestinationStreamID, 0, CReposView::kDeleteRight, false, permitted,
                            false) == 0) {
    return FailAction(SubmitFailureKind::FileMissing, action.TargetPath, VSM::Event::W0488);
  }
  if (!permitted) {
    return FailAction(SubmitFailureKind::DeleteFileDenied, action.TargetPath, VSM::Event::W0489);
  }
  // The revision handed over is the one just found in the same transaction, not the one noted in
  // the action.
  if (!SubmitSequence->DeleteFile(action.TargetPath, revision.Revision, action.Integrations,
                                  nullptr))
    Failed = true;
  DropAction();
}

// ---- the end ------------------------------------------------------------------------------

std::uint8_t CQuickMergeProxy::Finish() {
  // To be called after Run has returned false; Done is not tested here. A failed or abandoned run,
  // or a proxy that was never set up, answers kFailed without touching the repository.
  if (Failed || !Processor || !SubmitSequence) return kFailed;
  Processor->Close();
  bool empty = false;
  // A refused commit has two meanings, told apart by the flag: a changeset with nothing in it is
  // no failure of the merge.
  if (SubmitSequence->Commit(!Failed, &empty)) {
    SubmitSequence->Finish();
    return kCommitted;
  }
  // A refused commit leaves nothing to wait for: the transaction goes now, not with the proxy.
  Abandon();
  // Goes by the local flag, as Abandon has just set Failed in both cases. A second call would
  // therefore answer kFailed even after an empty changeset.
  return empty ? kNothingToCommit : kFailed;
}

}  // namespace KORVAN::VSO
