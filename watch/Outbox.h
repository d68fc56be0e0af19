#pragma once
// The outbox: every mail the send job makes is written down here before its files are moved or
// marked, and stays until it has been handed over, so that no mail is lost to a server that is
// down, a stall, a crash or the end of the session. Each job is one record file in the outbox
// folder (written whole, fsynced, mode 0600); a ZIP made for a mode-1 job lives in a folder named
// like the record. A queue hands the jobs over one after the other, at most MaxSessions at a time
// and DelayMsg seconds apart, and tries transient failures again on a growing schedule for
// RetryHours; a job that cannot go without the user waits for the user.

#include "mail/Dispatch.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pw::watch {

// One mail job and what the send job did to its files.
struct OutboxRecord {
  std::string id;  // also the record's file name (without ".job"); sorts by creation
  // "prepared", "queued", "held" (waits for the user), "failed" (gave up); "sent" when the server
  // took the mail but the record could not be removed: it is never sent again.
  std::string state;
  std::string reason;   // why held or failed: one of the kReason... texts
  std::string row;      // the watch row's folder and pattern
  std::string subject;  // filled in
  std::string body;     // filled in
  std::vector<mail::AddrPair> to;
  std::vector<mail::AttachPair> files;  // with the identity each must still have ("": any regular file)
  bool show = false;                    // the row asks to show the mail before it goes out
  bool release = false;                 // the user asked for it to go now, unseen if need be
  std::string messageId;                // "<...@...>", the same at every attempt
  int attempts = 0;
  int64_t created = 0;  // seconds since the epoch
  // Milliseconds since the epoch, so that waits of a fraction of a second hold within a run; the
  // record keeps whole seconds (the next attempt rounded up: never early).
  int64_t firstFailureMs = 0;  // 0: not failed yet
  int64_t nextAttemptMs = 0;   // 0: at once
  // The waits the retry schedule has made in this retry window, in milliseconds: a job gives up
  // only once they cover RetryHours, so that a machine that slept (or a clock set forward) never
  // ends a window it has not tried across.
  int64_t triedMs = 0;
  // Not kept in the record: when the next attempt is due on the monotonic clock (milliseconds, 0:
  // none). A job is due when either clock says so: a clock set back does not stall it, and a
  // machine waking from sleep (its wall clock jumped) tries at once.
  int64_t dueMonoMs = 0;
  std::string lastError;
  // What the send job does to the files, so that a job cut short by a crash can be finished or
  // undone: the mode, the files as found, and per file where it goes (archive path, or the
  // marker's path in mode 1); zip is the archive when the row zips.
  int mode = 0;
  bool zipped = false;
  std::vector<std::string> found;
  std::vector<std::string> placed;
  std::string zip;
};

inline constexpr char kReasonNoRecipients[] = "no recipients";
inline constexpr char kReasonMustShow[] = "to be shown before sending";
inline constexpr char kReasonNoMethod[] = "no mail method available";
inline constexpr char kReasonRefused[] = "refused";
inline constexpr char kReasonGone[] = "attachment missing";
// The attachment is no longer the file the job found or made (a link, a pipe or another file now
// has its name): it is never sent in its place.
inline constexpr char kReasonReplaced[] = "attachment replaced";
inline constexpr char kReasonExpired[] = "retries given up";
inline constexpr char kReasonInterrupted[] = "interrupted; files not put back";

using Delivery = mail::Delivery;

// What the queue has done in this run, for the status report: the last mail handed over and the
// last attempt that failed (seconds since the epoch, 0: none yet).
struct OutboxHistory {
  int64_t lastSentSec = 0;
  std::string lastSentId;  // its Message-Id
  int64_t lastFailureSec = 0;
  std::string lastFailureId;
  std::string lastFailure;  // the error, on one line
};

class Outbox : public QObject {
 public:
  explicit Outbox(std::string folder);
  ~Outbox() override;

  const std::string& folder() const { return m_folder; }
  // The folder for the files of one job (the mode-1 ZIP); created on demand, ends with "/".
  std::string jobFolder(const OutboxRecord& rec, bool create = true) const;

  // A new record: id, Message-Id and creation time filled in, state "prepared".
  OutboxRecord newRecord();
  // Writes the record of a job whose files are about to be moved or marked. False with error
  // when it cannot be written: the job must then leave its files alone.
  bool prepare(OutboxRecord& rec, std::string* error);
  // The files are moved or marked: the job is queued (or waits for the user) and will go.
  bool commit(OutboxRecord& rec);
  // The files were left as they were: the record (and its folder) goes.
  void drop(const OutboxRecord& rec);

  // At start: a record naming a file where the send job puts none (outside the archive, the job's
  // folder and the watched folder of its row) is refused, said, and set aside as <id>.refused;
  // then it queues the committed records again; a job cut short while its files were being
  // moved or marked is finished when every file was done, otherwise undone and dropped (the
  // scan finds its files again); a file the undo cannot put back keeps the job, held, naming it.
  void resume();
  // Every waiting job (held and failed ones too) goes at once; a mail that was to be shown goes
  // unseen, as the user asked for it. Returns at once however many wait: the records are rewritten
  // a few at a time from the event loop (a job's own record before it is handed over), and all that
  // are left when the outbox stops.
  void sendNow();
  // Opens the mail window for every job that waits to be shown or for its recipients, where the
  // mail method is the built-in client and a window can be shown. Returns how many are on screen.
  size_t showWaiting();
  // Stops every hand-over under way (their records stay) and the queue: the program is ending. A
  // hand-over that has already reported its end is settled first, so that a mail accepted by the
  // server is not sent again at the next start.
  void stop();
  // Looks at the queue again now. The scan tick calls it, so that a wait the queue's timer missed
  // (a machine suspended meanwhile, a clock set forward) ends at the next tick.
  void poll();

  std::vector<OutboxRecord> list() const;  // in creation order
  size_t waiting() const { return m_jobs.size(); }
  const OutboxHistory& history() const { return m_history; }
  // Whether a waiting job still needs the file (the archive clean-up must spare it).
  bool needs(const std::string& path) const;

  // A listing for people: one block per job.
  static std::string describe(const std::vector<OutboxRecord>& jobs);
  // Reads every record of cFolder without touching anything (the OUTBOX command-line word).
  static std::vector<OutboxRecord> readFolder(const std::string& folder);
  // SendNow for the records of a folder no copy is running on: they go at the next start.
  // Returns how many will.
  static size_t releaseFolder(const std::string& folder);

  // The record's text and back (tests, listing).
  static std::string recordText(const OutboxRecord& rec);
  // False, with what is wrong in why, for a record cut short, of another version, or with a
  // number out of its range.
  static bool parseRecord(const std::string& text, OutboxRecord& rec, std::string* why = nullptr);

 private:
  bool write(OutboxRecord& rec);
  void writeSome(int64_t budgetMs);  // records SendNow changed, for about budgetMs (-1: all)
  bool remove(const OutboxRecord& rec);
  void pump();
  bool ready(OutboxRecord& rec);
  void start(OutboxRecord& rec);
  void finished(const std::string& id);
  void hold(OutboxRecord& rec, const std::string& reason, const std::string& error);
  void dismiss(OutboxRecord& rec, const std::string& file);
  bool recover(OutboxRecord& rec);
  std::string misplaced(const OutboxRecord& rec) const;
  void setAside(const OutboxRecord& rec, const std::string& why);
  void notice(const OutboxRecord& rec);
  void noticeGone();
  void sentLog(const OutboxRecord& rec, const std::string& result);
  void flushSentLog();
  void sent(OutboxRecord& rec);
  void noticeFlush();
  bool showWindow(const OutboxRecord& rec);
  void shownSent(const std::string& id);
  void shownClosed(const std::string& id);

  // A hand-over under way. nSeq tells its report from that of an earlier, cancelled hand-over of
  // the same job; a report is kept until the queue settles it.
  struct InFlight {
    uint64_t seq = 0;
    std::function<void()> onCancel;
    bool reported = false;
    Delivery result;
  };

  std::string m_folder;
  std::map<std::string, OutboxRecord> m_jobs;  // by id: committed records
  std::map<std::string, InFlight> m_inFlight;  // by id
  uint64_t m_seq = 0;
  int64_t m_lastStartMs = 0;          // monotonic, of the last hand-over
  QTimer m_pump;                      // next due job or DelayMsg gap
  std::set<std::string> m_unwritten;  // ids whose record in memory is newer than the one on disk
  QTimer m_writer;                    // writes them, a slice at a time
  bool m_stopped = false;
  bool m_noticeUp = false;
  uint64_t m_noticeSerial = 0;              // of the notice on screen
  std::vector<std::string> m_noticeLater;   // jobs to tell of: one notice for them all, once the queue is quiet
  std::vector<std::string> m_sentLogLater;  // Sent.log lines not written yet (a full disk): written when it can be
  bool m_sentLogTold = false;               // the user knows Sent.log cannot be written
  // Records of sent mails that could not be removed nor marked sent: nothing more is sent until
  // they can (a restart would send them again).
  std::vector<OutboxRecord> m_stuck;
  std::set<std::string> m_onScreen;  // ids of the jobs in a mail window now: the user has them
  OutboxHistory m_history;
};

// The program's outbox: $XDG_DATA_HOME/postwarden/Outbox/ for the usual configuration file,
// Outbox-<hash of its path>/ for another one.
Outbox& outbox();
std::string programOutboxFolder();
// Tests: a fresh outbox in cFolder ("" restores the program's, created at its next use).
void resetOutbox(const std::string& folder);
// Stops the program's outbox if there is one (the program is ending).
void stopOutbox();
// Polls the program's outbox if there is one (the scan tick).
void pollOutbox();
// The program's outbox if it has been made, nullptr otherwise (a status report makes none).
const Outbox* outboxIfMade();

// ---- test seams: installed by tests only, empty in the program ----
// The hand-over of one job; while empty the mail dispatch delivers it (mail::deliverMail). Returns
// a function that cancels a hand-over still under way.
inline std::function<std::function<void()>(const OutboxRecord&, std::function<void(const Delivery&)>)> deliverHook;

// The wait in milliseconds after failed attempt n (1 = the first failure), from the RetryMinutes
// setting; later attempts wait as long as the last entry.
int64_t retryDelayMs(int attempt);
// The longest wait of the schedule: a record asking for a later attempt is brought forward to it.
int64_t longestRetryDelayMs();

}  // namespace pw::watch
