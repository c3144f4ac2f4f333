/*
 * Plays one client of a soak test: it sends random reads, listings, submits and reconnects to a
 * server that may go down under it, and compares each answer with its own record of what the
 * folder should hold. Run connects, settles any submit whose answer was lost, then does one
 * operation per turn. Wire errors end in Failed, which drops the connection and uses the epoch
 * remembered at connecting to tell an expected loss from a fault. A submit stays in the target's
 * Pending until an answer or a later listing shows what became of it. Verify makes the closing
 * comparison over a new connection.
 */
#include "soak/CSoakClient.h"

#include <atomic>
#include <thread>

#include "vcm/EBaseException.h"

namespace KORVAN::Test {

namespace {

using Clock = std::chrono::steady_clock;

// While the server is down a client waits this long for it, then tries the last port anyway.
constexpr std::chrono::milliseconds kDownWait{50};
// Submit times: one second apart over all clients, from a fixed start.
constexpr std::int64_t kFirstTime = 1700000000;
// Shared by the clients, hence atomic. Submit takes a value before it knows the outcome, so a
// failed submit uses up its second: the first two submits carry 1700000000 and 1700000001.
std::atomic<std::int64_t> g_time{kFirstTime};

// The share of each operation, in per cent.
constexpr std::uint32_t kSubmitShare = 13;
constexpr std::uint32_t kListShare = 5;
// What these three shares leave over, 80 per cent, goes to reads.
constexpr std::uint32_t kReconnectShare = 2;

// Tells "nothing" apart from "0 bytes". Only the size is given, so two contents of equal length
// look the same in a failure message.
std::string Shown(const std::optional<std::string>& content) {
  if (!content) return "nothing";
  return std::to_string(content->size()) + " bytes";
}

}  // namespace

// The index is mixed into the seed so that clients of one run draw different sequences: seed 1
// gives 1000003 for client 0 and 1000005 for client 2. Both folders take their seed from m_random
// while being initialised, so the class must declare m_random before m_own and m_shared. They
// share a folder name and differ in the stream.
CSoakClient::CSoakClient(int index, const TSoakSetup& setup, std::uint32_t ownStream,
                         CSoakServer& server, CSoakLog& log, std::uint64_t seed,
                         std::chrono::milliseconds pause, std::chrono::seconds stallBound)
    : m_index(index),
      m_setup(setup),
      m_server(server),
      m_log(log),
      m_pause(pause),
      m_stallBound(stallBound),
      m_random(seed * 1000003u + static_cast<std::uint64_t>(index)),
      m_own(FolderName(index), m_random(), ownStream, "own"),
      m_shared(FolderName(index), m_random(), setup.SharedStream, "shared") {}

// The age runs up to the moment of the report, so in a mismatch it includes the time of the second
// read or listing.
std::string CSoakClient::LastChange(const TTarget& target) const {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - target.LastChangeAt);
  return "the folder's last change '" + target.LastChange + "' was " + target.LastChangeHow + " " +
         std::to_string(since.count()) + " ms before";
}

std::string CSoakClient::Where(const TTarget& target) const {
  return "client " + std::to_string(m_index) + " " + target.Name + " stream";
}

// Returns true with a connection that is logged on and has its view open, and at once if there
// already is one. On false m_wire is empty, and Run simply tries again.
bool CSoakClient::Connect() {
  if (m_wire) return true;
  const TSoakAccess access = m_server.WaitForServer(kDownWait);
  if (m_server.IsFinishing() || access.Port == 0) return false;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<CWireClient> wire;
  try {
    wire = std::make_unique<CWireClient>(access.Port, m_stallBound);
  } catch (const EWireError&) {
    // Nothing listens yet: the program is starting.
    std::this_thread::sleep_for(kDownWait);
    // After a false Run starts its next turn without its own pause, so the sleep above is what
    // keeps these attempts from spinning.
    return false;
  }
  // Set before the logon, because Failed compares this epoch with the server's current one. With
  // the epoch of the previous connection, an error during this logon would be judged against the
  // wrong server run.
  m_epoch = access.Epoch;
  m_wire = std::move(wire);
  try {
    try {
      m_wire->LogOn(m_setup.User, m_setup.Password);
    } catch (const EWireError& refused) {
      // Timeouts and ended connections go on to the outer handler and so to Failed; only a refusal
      // is weighed here.
      if (refused.GetKind() != EWireError::Kind::kRefused) throw;
      // A server that is starting may refuse logons; one that is up may not.
      if (access.Up && m_server.IsCurrent(m_epoch)) throw;
      // Reached when the server was not yet up, or when the epoch has moved on since access was
      // taken.
      m_log.Count(ESoakCount::kRefusedLogons);
      m_wire.reset();
      return false;
    }
    m_log.Latency(ESoakRequest::kLogon, Clock::now() - start);
    const Clock::time_point viewStart = Clock::now();
    if (m_wire->GetRepositoryId(m_setup.Repository) != m_setup.RepositoryId) {
      m_log.Failure("repository missing", "client " + std::to_string(m_index) + " logged on (" +
                                              (access.Up ? "server up" : "server starting") +
                                              ") and the repository list "
                                              "has no " +
                                              m_setup.Repository + " with id " +
                                              std::to_string(m_setup.RepositoryId));
      m_wire.reset();
      return false;
    }
    const std::optional<std::uint16_t> view =
        m_wire->OpenView(m_setup.RepositoryId, m_setup.Repository);
    if (!view) {
      m_log.Failure("view refused",
                    "client " + std::to_string(m_index) + " cannot open " + m_setup.Repository);
      m_wire.reset();
      return false;
    }
    m_view = *view;
    m_log.Latency(ESoakRequest::kView, Clock::now() - viewStart);
  } catch (const EWireError& error) {
    Failed(error, "client " + std::to_string(m_index) + " logon");
    return false;
  }
  m_log.Count(ESoakCount::kLogons);
  return true;
}

// Drops the connection in every case, so callers must test m_wire before using it again. If the
// epoch has passed, the error only counts as a lost answer; otherwise a timeout or an end is
// reported to the server object and a refusal is logged as a failure. Pending is left alone, which
// is how a submit cut off here gets resolved after the next logon.
void CSoakClient::Failed(const EWireError& error, const std::string& what) {
  m_wire.reset();
  if (!m_server.IsCurrent(m_epoch)) {
    m_log.Count(ESoakCount::kLostAnswers);
    return;
  }
  switch (error.GetKind()) {
    case EWireError::Kind::kTimeout: m_server.ReportStall(m_epoch, what); return;
    case EWireError::Kind::kEnded: m_server.ReportEnd(m_epoch, what + ": " + error.what()); return;
    case EWireError::Kind::kRefused: m_log.Failure("refused", what + ": " + error.what()); return;
  }
}

void CSoakClient::Run() {
  while (!m_server.IsFinishing()) {
    try {
      if (!Connect()) continue;
      // Must come before Operate: Submit would overwrite Pending, and a read or listing would be
      // compared with a record that may lack the change. m_wire is tested for each target because
      // resolving the first can lose the connection.
      for (TTarget* target : {&m_own, &m_shared})
        if (m_wire && target->Pending) Resolve(*target);
      if (m_wire) Operate();
    } catch (const std::exception& failed) {
      // An answer the wire client cannot read: a failure, and the connection goes.
      m_log.Failure("unreadable answer",
                    "client " + std::to_string(m_index) + ": " + failed.what());
      // If the unreadable answer was to a submit, its Pending is still set and is resolved on the
      // next connection.
      m_wire.reset();
    } catch (const EBaseException& failed) {
      m_log.Failure("unreadable answer",
                    "client " + std::to_string(m_index) + ": " + failed.GetMessageText());
      m_wire.reset();
    }
    if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
  }
}

// Finds out from a folder listing whether a submit with a lost answer was stored. Absent, the
// change is dropped; whole, it is applied as if acknowledged and the heads are read back; anything
// else is a half-stored change and a failure.
void CSoakClient::Resolve(TTarget& target) {
  try {
    const std::vector<TWireFolderFile> listing =
        m_wire->ListFolder(m_view, target.Stream, target.Folder.GetName());
    std::string difference;
    switch (target.Folder.Resolve(listing, *target.Pending, difference)) {
      case CSoakFolder::EListing::kBefore:
        m_log.Count(ESoakCount::kResolvedAbsent);
        target.Pending.reset();
        return;
      case CSoakFolder::EListing::kAfter: {
        m_log.Count(ESoakCount::kResolvedWhole);
        // Taken out of Pending before the read back, which can lose the connection; otherwise the
        // next turn would resolve a change that is already applied.
        TSoakPending change = std::move(*target.Pending);
        target.Pending.reset();
        // The ids are empty because the answer that would have named them never came.
        Applied(target, std::move(change), {}, "resolved whole after a lost answer");
        ReadBack(target, "the head after a resolution", target.Folder.GetFiles());
        return;
      }
      case CSoakFolder::EListing::kNeither:
        m_log.Failure("half change", Where(target) + ": '" + target.Pending->Description +
                                         "', whose answer was lost, is neither whole nor "
                                         "absent: " +
                                         difference);
        // Operate and Verify pass over a broken target from now on, since its expected content is
        // no longer known.
        target.Broken = true;
        target.Pending.reset();
        return;
    }
  } catch (const EWireError& error) {
    // ReadBack handles its own wire errors, so one caught here comes from before Pending was
    // reset, and its description can still be read.
    Failed(error, Where(target) + " listing to resolve '" + target.Pending->Description + "'");
  }
}

// Does one random operation on one of the two targets. A turn that draws a broken target does
// nothing.
void CSoakClient::Operate() {
  const std::uint32_t draw = static_cast<std::uint32_t>(m_random() % 100);
  TTarget& target = m_random() % 2 == 0 ? m_own : m_shared;
  if (target.Broken) return;
  if (draw < kReconnectShare) {
    m_wire.reset();
    return;
  }
  // The shares are added up into limits for a draw of 0 to 99: 0 and 1 reconnect, 2 to 6 list, 7
  // to 19 submit, and 20 to 99 read.
  if (draw < kReconnectShare + kListShare) return List(target);
  if (draw < kReconnectShare + kListShare + kSubmitShare) return Submit(target);
  Read(target);
}

// Brings the folder's record up to date after a change is known to be stored. The description is
// copied first because the last line moves the change away. The time noted is when the client
// learned of the change, not when the server stored it.
void CSoakClient::Applied(TTarget& target, TSoakPending change,
                          const std::map<std::string, std::uint32_t>& addedIds, const char* how) {
  target.LastChange = change.Description;
  target.LastChangeHow = how;
  target.LastChangeAt = Clock::now();
  target.Folder.Apply(std::move(change), addedIds);
}

void CSoakClient::Submit(TTarget& target) {
  const std::string description =
      FolderName(m_index) + " " + target.Name + " " + std::to_string(++target.Changes);
  // Recorded before sending, so that an error in the call below leaves behind what was attempted.
  // The number in the description rises even for a submit that fails, so a target's descriptions
  // do not repeat.
  target.Pending = target.Folder.MakeChange(m_random, description);
  const Clock::time_point start = Clock::now();
  TWireCommit commit;
  try {
    commit = m_wire->Submit(m_view, target.Stream, description, g_time++, target.Pending->Items);
  } catch (const EWireError& error) {
    Failed(error, Where(target) + " submit '" + description + "'");
    return;
  }
  m_log.Latency(ESoakRequest::kSubmit, Clock::now() - start);
  m_log.Count(ESoakCount::kSubmits);
  TSoakPending change = std::move(*target.Pending);
  target.Pending.reset();
  Applied(target, std::move(change), commit.AddedFiles, "acknowledged");
  // Goes over all files of the folder, not just those of this change; an id of 0 means that no
  // answer has named one.
  for (const auto& [name, file] : target.Folder.GetFiles())
    if (file.Id == 0)
      m_log.Failure("mismatch", Where(target) + " submit '" + description +
                                    "' committed without naming the id of " + name);
}

// Reads one revision and logs a mismatch unless the answer equals the expected content;
// std::nullopt means that the server should give nothing. Wire errors are left to the caller. A
// first wrong answer is a failure even if the second read is right.
void CSoakClient::Check(TTarget& target, const char* why, const std::string& name, std::uint32_t id,
                        std::uint32_t revision, const std::optional<std::string>& expected) {
  const std::string path = target.Folder.GetName() + "/" + name;
  const Clock::time_point start = Clock::now();
  const std::optional<std::string> content =
      m_wire->ReadRevision(m_view, target.Stream, path, id, revision);
  m_log.Latency(ESoakRequest::kRead, Clock::now() - start);
  m_log.Count(ESoakCount::kReads);
  if (!content) m_log.Count(ESoakCount::kEmptyReads);
  // Compares optionals: nothing equals nothing, but an empty file does not equal nothing.
  if (content == expected) return;
  const auto shown = [&](const std::optional<std::string>& answer) {
    return Shown(answer) + (answer ? "" : " (" + m_wire->GetLastReadRefusal() + ")");
  };
  // Put into words before the second read, because the refusal text belongs to the latest read and
  // would be replaced.
  const std::string first = shown(content);
  // A second read at once tells a stale answer that passes from one that stays.
  const std::optional<std::string> again =
      m_wire->ReadRevision(m_view, target.Stream, path, id, revision);
  if (!again) m_log.Count(ESoakCount::kEmptyReads);
  m_log.Failure("mismatch", Where(target) + " read (" + why + ") of " + path + " (file " +
                                std::to_string(id) + ") revision " + std::to_string(revision) +
                                " gave " + first + ", not " + Shown(expected) + "; " +
                                LastChange(target) + "; a second read at once gave " +
                                (again == expected ? "the right content" : shown(again)));
}

// Picks what to read by a draw of 0 to 99: below 15 a name that a file has left, below 30 a
// revision past the head, below 55 an older revision, otherwise the head. With no left names,
// draws below 15 fall through to the read past the head.
void CSoakClient::Read(TTarget& target) {
  const std::map<std::string, TSoakFile>& files = target.Folder.GetFiles();
  const std::vector<TSoakGone>& gone = target.Folder.GetGone();
  const std::uint32_t kind = static_cast<std::uint32_t>(m_random() % 100);
  try {
    if (kind < 15 && !gone.empty()) {
      const TSoakGone& left = gone[m_random() % gone.size()];
      Check(target, "a name the file left", left.Name, left.Id, left.Revision, std::nullopt);
      return;
    }
    if (files.empty()) return;
    auto file = files.begin();
    std::advance(file, static_cast<std::ptrdiff_t>(m_random() % files.size()));
    // Revisions count from 1 and the list from 0, so the size is the head's number and revision n
    // sits at index n - 1.
    const auto head = static_cast<std::uint32_t>(file->second.Revisions.size());
    if (kind < 30) {
      Check(target, "past the head", file->first, file->second.Id, head + 1, std::nullopt);
      return;
    }
    std::uint32_t revision = head;
    // With a head of 4 this gives 1 to 3, never the head itself. A file with a single revision has
    // nothing older, so its head is read; the test also avoids a remainder by zero.
    if (kind < 55 && head > 1) revision = 1 + static_cast<std::uint32_t>(m_random() % (head - 1));
    Check(target, revision == head ? "the head" : "an older revision", file->first, file->second.Id,
          revision, CSoakFolder::MakeContent(file->second, file->second.Revisions[revision - 1]));
  } catch (const EWireError& error) {
    Failed(error, Where(target) + " read");
  }
}

void CSoakClient::List(TTarget& target) {
  const Clock::time_point start = Clock::now();
  try {
    const std::vector<TWireFolderFile> listing =
        m_wire->ListFolder(m_view, target.Stream, target.Folder.GetName());
    m_log.Latency(ESoakRequest::kList, Clock::now() - start);
    m_log.Count(ESoakCount::kListings);
    const std::string difference = target.Folder.CompareListing(listing);
    if (difference.empty()) return;
    // A second listing at once tells a stale answer that passes from one that stays.
    const std::string again = target.Folder.CompareListing(
        m_wire->ListFolder(m_view, target.Stream, target.Folder.GetName()));
    m_log.Failure("mismatch", Where(target) + " listing of " + target.Folder.GetName() + ":" +
                                  difference + " " + LastChange(target) +
                                  (again.empty() ? "; a second listing at once matched"
                                                 : "; a second listing at once:" + again));
  } catch (const EWireError& error) {
    Failed(error, Where(target) + " listing");
  }
}

// Reads the head of each file. An error on one file drops the connection, and the test at the top
// of the loop then ends the rest.
void CSoakClient::ReadBack(TTarget& target, const char* why,
                           const std::map<std::string, TSoakFile>& files) {
  for (const auto& [name, file] : files) {
    if (!m_wire) return;
    const auto head = static_cast<std::uint32_t>(file.Revisions.size());
    try {
      Check(target, why, name, file.Id, head,
            CSoakFolder::MakeContent(file, file.Revisions.back()));
    } catch (const EWireError& error) {
      Failed(error, Where(target) + " read back");
    }
  }
}

// Returns true only if a connection lasted through the whole check and the log gained no failure
// meanwhile. The count is that of the log, so failures written to it by others in that time count
// too.
bool CSoakClient::Verify() {
  const std::size_t failures = m_log.GetFailureCount();
  // Every wait below is bounded by the stall bound; a connection that fails is tried again
  // after the server has dealt with the report, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!m_server.EnsureUp()) return false;
    const TSoakAccess access = m_server.WaitForServer(std::chrono::milliseconds(0));
    try {
      m_wire = std::make_unique<CWireClient>(access.Port, m_stallBound);
      m_epoch = access.Epoch;
      m_wire->LogOn(m_setup.User, m_setup.Password);
      const std::optional<std::uint16_t> view =
          m_wire->OpenView(m_setup.RepositoryId, m_setup.Repository);
      // Thrown so that a refused view takes the same path as a failed logon: drop the connection,
      // then try again.
      if (!view) throw EWireError("the view was refused");
      m_view = *view;
    } catch (const EWireError& error) {
      Failed(error, "client " + std::to_string(m_index) + " final logon");
      continue;
    }
    for (TTarget* target : {&m_own, &m_shared}) {
      // Settled first, so that the comparisons below know whether the last change belongs to the
      // folder.
      if (m_wire && target->Pending) Resolve(*target);
      if (!m_wire || target->Broken) continue;
      List(*target);
      ReadBack(*target, "the head at the end", target->Folder.GetFiles());
    }
    // A connection lost midway leads to another attempt, which checks both targets from the start.
    if (m_wire) break;
  }
  const bool done = m_wire != nullptr;
  m_wire.reset();
  if (!done) m_log.Failure("final check", "client " + std::to_string(m_index) + " could not check");
  return done && m_log.GetFailureCount() == failures;
}

}  // namespace KORVAN::Test
