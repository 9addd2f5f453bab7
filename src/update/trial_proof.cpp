// The proof of the old version: started from app.prev/ by the judging start,
// which holds the installation's lock and the user's display, it must be up
// within the start bound and then stay up for its proof time. Only an end
// that is its own fails it; what its surroundings did to it cuts the proof
// short, and a later start proves it again.
#include <signal.h>

#include "update/install_tree.h"
#include "update/trial_internal.h"
#include "update/trial_texts.h"
#include "update/update_check.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

// Ended by the session (logout, shutdown) or by the user at a terminal: not
// by anything the version did.
bool session_signal(int signal) {
  return signal == SIGTERM || signal == SIGHUP || signal == SIGINT;
}

std::string end_text(const ProcessEnd& end) {
  return end.signal ? "signal " + std::to_string(end.signal)
                    : "exit code " + std::to_string(end.exit_code);
}

}  // namespace

TrialStart go_back(const TrialStartEnv& env, int app, LockFile lock, bool again) {
  const InstallLayout& layout = env.layout;
  const fs::path prev = layout.root / kPrevDir;
  // Nothing to go back to (a link or a file counts as nothing): the tree
  // stays, and its trial ends so that every later start does not ask again.
  if (!holds_tree(prev)) return keep_for_want_of_old_tree(env, app, std::move(lock));
  const RolledBack back = versions_of(layout);
  const std::string old = "the old version " + back.old_version;
  // A tree that lacks what it needs to run is not started.
  if (!holds_whole_tree(prev)) {
    say(old + " cannot start: app.prev/ no longer holds a whole tree");
    return keep_failed_tree(env, app, back, std::move(lock), incomplete_phrase());
  }
  // The display the old version will run on, held for the whole proof: a
  // start that cannot open it judges nothing.
  std::optional<DisplayCheck> display = env.hold_display ? env.hold_display() : std::nullopt;
  if (!display) {
    say("the display cannot be opened: the update on trial is not judged now");
    return run_on(std::move(lock));
  }
  // 0. The old version's own lock and its folder, made before anything is
  // written: a start of the old version never fails for want of them.
  if (auto made = open_old_version_lock(env); !made) {
    return cannot_write(env, std::move(lock),
                        "the old version's updates folder: " + made.error_text());
  }
  // 1. Remembered first: the silent check does not offer the release again,
  // and a kill from here on does not lose the notice. A proof begun again
  // keeps the record of its roll-back, and tells the notice only if it was
  // not told. Going back from the tree kept after both versions failed is
  // remembered with this boot's id: once per boot.
  const bool kept_again = !again && kept_record(env).has_value();
  std::optional<std::string> notice;
  std::optional<FailedVersion> record;
  if (again) record = read_failed_version(env.updates_folder);
  if (record && !record->both_failed && names_same_version(record->version, back.failed_version)) {
    if (!record->told) notice = record->notice;
  } else {
    FailedVersion fresh{
        back.failed_version,
        install_failed_text(kept_again ? kept_failed_text(back) : trial_failed_text(back))};
    if (kept_again) fresh.went_back_boot = env.boot_id;
    if (auto r = remember_failed_version(env.updates_folder, fresh); !r) {
      return cannot_write(env, std::move(lock), "failed-version.json: " + r.error_text());
    }
    notice = fresh.notice;
  }
  step(env, TrialStep::kRecorded);
  // 2. The journal, before anything is started. A proof begun again finds
  // it; whatever stands in its place is made a journal again, and where
  // that cannot be done (a read-only installation) the proof goes on: its
  // outcome changes nothing there, and the old version is what runs.
  if (auto r = write_journal(app, Journal::kProving, again); !r) {
    if (!again) return cannot_write(env, std::move(lock), "the journal: " + r.error_text());
    say("the roll-back's journal cannot be written again: " + r.error_text());
  }
  step(env, TrialStep::kJournalWritten);
  // 3. The old version, from its own folder, with the handover every version
  // answers; it shows the text once its window is up.
  StartRequest request;
  request.executable = prev / kExecutableName;
  request.args = env.args;
  request.install_lock_fd = lock.fd();
  request.notice = notice;
  request.protocol = kHandoverV1;
  request.silence = kWholeStartLimit;
  request.whole = kWholeStartLimit;
  request.kill_when_late = true;
  Result<StartOutcome> started = Error{"not started"};
  auto work = [&] { started = env.start(request); };
  if (env.while_starting) {
    env.while_starting(going_back_title(back), going_back_text(back), work);
  } else {
    work();
  }
  // What its surroundings did to it: the proof is cut short, the journal
  // stays, and a later start proves it again.
  auto cut_short = [&](const std::string& why) {
    say(old + " " + why + ": its proof was cut short; a later start proves it again");
    return end_here(std::move(lock));
  };
  if (!started) {
    say(old + " cannot be started: " + started.error_text());
    return keep_failed_tree(env, app, back, std::move(lock), could_not_start_phrase());
  }
  if (started->kind == StartOutcome::Kind::kLate) {
    if (!(*display)()) return cut_short("was not up in time, and the display is gone");
    say(old + " was not up in time and was ended: " + started->text);
    return keep_failed_tree(
        env, app, back, std::move(lock),
        not_up_phrase(std::chrono::duration_cast<std::chrono::seconds>(request.whole)));
  }
  if (started->kind == StartOutcome::Kind::kEnded) {
    const ProcessEnd end{started->exit_code, started->signal};
    if (started->outside_end) return cut_short("ended at its fatal box for a cause outside it");
    if (session_signal(end.signal))
      return cut_short("was ended by the session (" + end_text(end) + ")");
    if (!(*display)()) {
      return cut_short("ended (" + end_text(end) + ") while the display was gone or refused it");
    }
    say(old + " did not start: " + started->text);
    return keep_failed_tree(env, app, back, std::move(lock), ended_phrase(end, false));
  }
  // 4. Up: the installation is open to other starts again (they find the
  // journal and run the old version too, beside this proof), and the old
  // version shows the notice (a proof begun again does not show it again).
  // It must stay up for its proof time.
  to_shared(lock.fd());
  if (notice) mark_failed_version_told(env.updates_folder);
  step(env, TrialStep::kOldUp);
  if (auto end = env.wait(started->pid, env.proof_time)) {
    if (end->signal == 0 && end->exit_code == 0) {
      // Closed by the user before its time: nothing is known.
      return cut_short(
          "was closed before it had run " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(env.proof_time).count()) +
          " s");
    }
    if (session_signal(end->signal))
      return cut_short("was ended by the session (" + end_text(*end) + ")");
    if (!(*display)()) {
      return cut_short("ended (" + end_text(*end) + ") while the display was gone or refused it");
    }
    say(old + " ended before it had proved itself (" + end_text(*end) + ")");
    return keep_failed_tree(env, app, back, std::move(lock), ended_phrase(*end, true));
  }
  // 5. Proved, once the journal says so: a write that fails leaves it
  // "proving" and the tree on trial as it is, for a later start to prove
  // again. The failed tree goes only once the old version has ended: its
  // process runs from app.prev/ until then (and holds its own lock).
  if (auto r = write_journal(app, Journal::kProved); !r) {
    say("cannot note that the old version proved itself: " + r.error_text() +
        "; a later start proves it again");
    return end_here(std::move(lock));
  }
  step(env, TrialStep::kProved);
  end_trial_in(app);
  step(env, TrialStep::kFailedOffTrial);
  (void)env.wait(started->pid, std::nullopt);
  bool lost = false;
  if (!try_exclusive(env, lock, lost)) {
    say("other Zelvik windows run: a later start puts the old version back into app/");
    return end_here(lost ? std::nullopt : std::optional<LockFile>(std::move(lock)));
  }
  if (!old_version_gone(env)) {
    // Another start runs the proved version from app.prev/ meanwhile.
    say("the old version runs in another window: a later start puts it back into app/");
    to_shared(lock.fd());
    return end_here(std::move(lock));
  }
  if (auto r = put_old_tree_back(env); !r) {
    say("the old version cannot be put back: " + r.error_text());
  }
  return end_here();
}

}  // namespace zelvik::update
