#pragma once
// CQuickMergeProxy: merges one change of a source stream into a destination stream entirely on
// the server. A merge processor in listed-changes mode works out the actions of that change;
// each client-side action becomes calls of a submit sequence that builds one new changeset in
// the destination. An edit of a file the destination changed since the common base is merged
// line by line (CFourWayText) into a file of the proxy's private folder, which then is the
// content the edit submits. A text merge that cannot be made fails the file: conflict blocks
// never reach the repository.
//
// Drivers: the quick merge target (CQuickMergeState, the handler: every failure is reported to
// the client) and the automatic merge of a submit (AutoMergeChange: no handler; failures are
// events unless Quiet).
//
// Calling order: construct, Setup; when Setup answers true call Run until it answers false;
// then Finish; destroy. The destructor may come at any point: it drops an uncommitted
// changeset (the sequence's own transaction goes with the sequence) and removes the private
// folder.
//
// The changeset's transaction keeps every other writer of the repository waiting: it is held
// no longer than the merge needs it. A run whose set-up or action failed has nothing to commit
// and gives it up at once (Abandon: the run ends there, its first failure told, the end notice
// given as failed); a driver that waits on someone else (the quick merge target on its client)
// abandons the run itself when that takes too long.
//
// States:
//   constructed (Done) --Setup true--> running (Done and Failed clear)
//   constructed --Setup false--> Failed (Finish answers 1)
//   running --Run: both queues empty--> ended (end notice given, Done; Run answers false)
//   running --an action fails, or Abandon--> abandoned (Failed, Done, no transaction; Run's
//   failure ends with the end notice given as failed)
//   ended --Abandon--> abandoned
//   ended --Finish--> committed (0), nothing to commit (5) or failed (1); abandoned --Finish--> 1
//   abandoned --Setup--> as from constructed, with a new changeset
//
// Invariants:
//   1. Processor exists from a Setup that got past Begin until the run is abandoned;
//   2. CurrentAction is null between actions; an action is never in a queue and current;
//   3. TempFolder, once set, is a folder this proxy created (mode 0700); nothing else removes it.

#include <cstdint>
#include <memory>
#include <string>

#include "server/EventRow.h"
#include "serverobjects/submit/CMergeInterface.h"
#include "serverobjects/submit/ISubmitProxyMsgHandler.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CMergeProcessor;
class CReposView;
class CSubmitSequence;
struct TMergeAction;

class CQuickMergeProxy : public CMergeInterface {
 public:
  // Finish results.
  static constexpr std::uint8_t kCommitted = 0;
  static constexpr std::uint8_t kFailed = 1;
  static constexpr std::uint8_t kNothingToCommit = 5;
  // Setup option bit: merge a revision also when the destination already integrates it, and
  // record every merged change as a cross-reference.
  static constexpr std::uint16_t kOptionMergeIntegrated = 0x1;
  // At most this many actions or content chunks per Run.
  static constexpr int kStepsPerRun = 10;

  // Makes the submit sequence (its own transaction, begun by Setup). No database work.
  CQuickMergeProxy(VSM::CConnection* connection, CReposView* view, ISubmitProxyMsgHandler* handler,
                   bool quiet);
  CQuickMergeProxy(const CQuickMergeProxy&) = delete;
  CQuickMergeProxy& operator=(const CQuickMergeProxy&) = delete;
  ~CQuickMergeProxy() override;

  CSubmitSequence* GetSubmitSequence() override { return SubmitSequence.get(); }

  // Begins the changeset in the destination with the description and a client text that names
  // the merging client, configures the processor for the one change and creates the private
  // folder. `newChangeRef` receives the new change's reference. True when Run may start.
  bool Setup(std::uint32_t sourceStreamId, const std::string& changeRef,
             std::uint32_t destinationStreamId, const std::string& description,
             std::string& newChangeRef, std::uint16_t options);
  // Carries out at most kStepsPerRun actions or chunks; true when it must be called again.
  bool Run();
  // kCommitted, kFailed or kNothingToCommit.
  std::uint8_t Finish();
  // Drops the changeset with its transaction and ends the run where it stands; Finish answers
  // kFailed from then on.
  void Abandon();
  // The changeset's transaction is still open (Setup began it, nothing ended it).
  bool HoldsTransaction() const;

  bool IsDone() const { return Done; }
  bool HasFailed() const { return Failed; }
  // The private folder of the merged texts; empty before Setup made it.
  const std::string& GetTempFolder() const { return TempFolder; }

  // The client text of a merged change: the merged change's own text up to an earlier
  // " [Merged by " part (one at its very start is kept), then " [Merged by <client>]".
  static std::string MergedClientText(const std::string& original, const std::string& client);
  // The original text of a change that cannot be read.
  static constexpr const char kUnknownClient[] = "[Unknown]";

 private:
  // One step of the current action by its type; the action is dropped when it is finished.
  void Step();
  void StepAdd();
  void StepEdit();
  // The first pass of an edit: the destination lookup, the text merge where the destination
  // changed, and the sequence's edit start. False when the action failed (it is dropped).
  bool StartEdit();
  // Replaces the edit's content by the merge of its change into the destination's current
  // text (`file` at `revision` of the destination). False after a reported failure.
  bool MergeEditText(const VDB::TFileRecord& file, const VDB::TFileRevRecord& revision,
                     const VDB::TMIMERecord& targetType);
  void DeleteFile();
  // Reports a failure of `kind` about `path` to the handler, else (unless Quiet) as the event.
  void ReportFailure(SubmitFailureKind kind, const VCM::CFilePath& path, VSM::TEventRow row);
  // ReportFailure, Failed set and the action dropped.
  void FailAction(SubmitFailureKind kind, const VCM::CFilePath& path, VSM::TEventRow row);
  // Deletes the current action and takes the next one.
  void DropAction();

  CReposView* View;
  VSM::CConnection* Connection;
  std::unique_ptr<CMergeProcessor> Processor;
  std::unique_ptr<CSubmitSequence> SubmitSequence;
  std::unique_ptr<TMergeAction> CurrentAction;
  ISubmitProxyMsgHandler* Handler;
  VCM::CByteBuffer ChunkBuffer;
  std::uint32_t DestinationStreamID = 0;
  std::string TempFolder;
  bool Done = true;
  bool Failed = false;
  bool Quiet;
};

}  // namespace KORVAN::VSO
