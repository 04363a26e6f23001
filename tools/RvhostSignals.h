// rvhost's stop signals: Ctrl-C (SIGINT), SIGTERM and SIGHUP (a batch queue
// ending the job, `timeout`, `kill`, a closed terminal) while the library is
// open. The first one is noted: an acquisition under way is stopped and ends
// with what came (its files saved whole), any other step ends and rvhost
// closes the library. A second one ends rvhost at once: the saves not yet
// finished are dropped (their work folders removed, a file of the same name
// from before left as it was).
#ifndef RVHOST_SIGNALS_H
#define RVHOST_SIGNALS_H

#include <string>
#include <vector>

// What the program is doing when the first signal comes: during an
// acquisition its wait says that it stops; otherwise the signal is
// acknowledged at once, naming the step rvhost ends after.
enum class RvhostStep { OPEN, OTHER, ACQUISITION };

// Catches the stop signals (on) or puts back the handlers of before (off);
// on starts with no signal seen.
void rvhostCatchSignals(bool on);
void rvhostSetStep(RvhostStep step);

// The first stop signal seen since they were caught (0: none).
int rvhostStopSignal();
// How a user names it: "Ctrl-C", "SIGTERM", "SIGHUP".
const char* rvhostSignalName(int sig);
// The exit code of a run ended by the signal before its acquisition: 128 + sig.
int rvhostSignalExit(int sig);

// The work folder of a save and the files in it, removed by a second signal
// (the folder last). Returns a slot for rvhostForgetStaging, or -1 when every
// slot is taken or a path is too long (the folder is then not removed by a
// second signal).
int rvhostNoteStaging(const std::string& dir, const std::vector<std::string>& files);
void rvhostForgetStaging(int slot);

#endif // RVHOST_SIGNALS_H
