/*
 * Turns parsed options and a finished run into one-line messages. RefusedCombination tests in a
 * fixed order: a kTaskOnly option given with -s, then a task number that ZelFindTask does not
 * find, then an operation number past the task's last; the first hit is returned. FailureReason
 * works afterwards, on the errors and warnings collected in the run's model. Both append
 * TaskUsageHint where the task itself is at issue.
 */
#include "zelconfig/ZelconfigUsage.h"

#include "ZelShellCommands.h"
#include "zelconfig/ZelconfigTasks.h"

namespace zelconfig {

namespace {

// zelconfig's options that change only what -t does.
struct TaskOnly {
  const char *Name;
  bool Options::*Given;
};
constexpr TaskOnly kTaskOnly[] = {
    {"--reboot", &Options::Reboot},
    {"--replace-pending", &Options::ReplacePending},
    {"--wait", &Options::WaitGiven},
};

} // namespace

std::optional<std::string> RefusedCombination(const Options &O, const Parsed &Command) {
  if (Command.Status) {
    for (const TaskOnly &T : kTaskOnly) {
      if (O.*T.Given) {
        return std::string(T.Name) + " applies to -t: use it with -t, not with -s";
      }
    }
  }
  const ZEL_TASK *Task = Command.Task ? ZelFindTask(Command.TaskNumber) : nullptr;
  if (Command.Task && Task == nullptr) {
    return "task " + HexDigits(Command.TaskNumber, 2) +
           " is no task ZelConfig knows: " + TaskUsageHint(Command.TaskNumber);
  }
  if (Command.Task && Command.Line.Info) {
    // With an OperationCount of 4, the numbers 0 to 3 pass and 4 is refused; a count of 0 turns
    // the check off.
    if (Task != nullptr && Task->OperationCount != 0 && Command.Line.InfoNumber >= Task->OperationCount) {
      return "-p " + HexDigits(Command.Line.InfoNumber, 1) +
             " is no operation of the task: " + TaskUsageHint(Command.TaskNumber);
    }
  }
  return std::nullopt;
}

std::string FailureReason(const zelrender::Model &Run) {
  // The first error, else the first warning (a prompt answered Stop).
  std::string Why = !Run.Errors.empty()     ? zelrender::OneBlankEach(Run.Errors.front())
                    : !Run.Warnings.empty() ? zelrender::OneBlankEach(Run.Warnings.front())
                                            : "ZelConfig ended without its result (see its console text)";
  // A run that failed without being rejected gets no task hint.
  if (Run.Rejected && Run.TaskRun) {
    Why += "; " + TaskUsageHint(Run.TaskNumber);
  }
  return Why;
}

} // namespace zelconfig
