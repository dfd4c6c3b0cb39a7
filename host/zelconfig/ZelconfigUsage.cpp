#include "zelconfig/ZelconfigUsage.h"

#include <cstdio>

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
  if (Command.Task && Command.Line.Info) {
    const ZEL_TASK *Task = ZelFindTask(Command.TaskNumber);
    if (Task != nullptr && Task->OperationCount != 0 && Command.Line.InfoNumber >= Task->OperationCount) {
      char Info[12];
      std::snprintf(Info, sizeof(Info), "%X", Command.Line.InfoNumber);
      return "-p " + std::string(Info) + " is no operation of the task: " + TaskUsageHint(Command.TaskNumber);
    }
  }
  return std::nullopt;
}

} // namespace zelconfig
