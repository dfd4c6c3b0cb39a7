// The core's run state as the host tools see it: what the parser made of a
// command line, the state the shell's handler sets up before each command,
// and the end of a run that stops at a key prompt. The host reaches the
// core's module-wide state through these alone.
#pragma once

#include <string>

namespace host {

// What the core's parser left in the run state for the last command line.
struct CommandState {
  bool Rejected = false; // the parser raised a message
  bool Status = false;   // -s was given (and kept: a rejected line keeps only -h)
  bool Task = false;     // -t was given, the same way
  bool Help = false;     // -h was given
  bool LogPath = false;  // -z was given
  unsigned TaskNumber = 0;
  bool Info = false; // -p was given, with InfoNumber
  unsigned InfoNumber = 0;
  bool Data = false; // -e was given, with DataNumber
  unsigned DataNumber = 0;
};
CommandState LastCommand();

// The state the shell's handler sets up before each command: no options,
// no messages, the log not started.
void ResetRunState();

// The name of the run's open log file; empty when none is open.
std::string OpenLogName();

// Ends a run that stops before its end: Closing (one line with its line
// end) goes to the open log file, which is flushed and closed; the log's
// buffer is freed and the request buffer wiped, as at every end. True when
// an open log file was written and closed.
bool EndRunEarly(const std::string &Closing);

} // namespace host
