/*
 * Turns the task catalogue into text, either the full table or a one-sentence hint for a single
 * task. Both read the same catalogue and share the helper that finds which operations need data,
 * so a new entry shows up in both. An operation's index in its task is the -p value shown for it.
 */
#include "zelconfig/ZelconfigTasks.h"

#include <cstdio>

#include "ZelShellCommands.h"

namespace zelconfig {

namespace {

// Text that fills or exceeds the column still gets one space, so neighbouring columns never run
// together: -p at width 8 gets six spaces, a name of 33 characters at width 33 gets one.
std::string Padded(std::string Text, size_t Width) {
  return Text.size() < Width ? Text + std::string(Width - Text.size(), ' ') : Text + " ";
}

// The -p values that carry -e ("2, 3"); empty when none does.
std::string DataOperations(const ZEL_TASK &Task) {
  std::string List;
  for (UINT8 I = 0; I < Task.OperationCount; I++) {
    if (Task.Operations[I].NeedsData) {
      List += (List.empty() ? "" : ", ") + HexDigits(I, 1);
    }
  }
  return List;
}

constexpr size_t kNameWidth = 33;
constexpr size_t kInfoWidth = 8;

} // namespace

std::string HexDigits(unsigned Value, int Digits) {
  // Digits is a minimum, so 5 with two digits gives 05 and 26 gives 1A. The buffer holds eleven
  // characters and the end mark; snprintf cuts off anything longer.
  char Text[12];
  std::snprintf(Text, sizeof(Text), "%0*X", Digits, Value);
  return Text;
}

std::string TaskListText() {
  std::string Text = "TASK  " + Padded("NAME", kNameWidth) + Padded("-p", kInfoWidth) + "-e\n";
  for (const ZEL_TASK &Task : kZelTaskCatalogue) {
    std::string Data = DataOperations(Task);
    Text += HexDigits(Task.Number, 2) + "    " + Padded(Task.Name, kNameWidth) +
            Padded(Task.OperationCount != 0 ? "needed" : "-", kInfoWidth) +
            (Data.empty() ? "-" : "with -p " + Data) + "\n";
    for (UINT8 I = 0; I < Task.OperationCount; I++) {
      const ZEL_TASK_OPERATION &Op = Task.Operations[I];
      Text += "        -p " + HexDigits(I, 1) + "  " + Op.Name +
              (Op.NeedsData ? " (-e: the #of Key ID Bits)" : "") + "\n";
    }
  }
  Text += "\nNumbers are hexadecimal, as ZelConfig reads them: zelconfig -t 1A -p 2 -e 3\n";
  return Text;
}

std::string TaskUsageHint(unsigned Number) {
  const ZEL_TASK *Task = ZelFindTask(Number);
  // An unknown number has no operations to describe, so the answer lists the known tasks and
  // returns before Task is used.
  if (Task == nullptr) {
    std::string Tasks;
    for (const ZEL_TASK &T : kZelTaskCatalogue) {
      Tasks += (Tasks.empty() ? "" : " ") + HexDigits(T.Number, 2);
    }
    return "the tasks are " + Tasks + " (see zelconfig --list-tasks)";
  }
  std::string Hint = "task " + HexDigits(Number, 2) + " (" + Task->Name + ") ";
  if (Task->OperationCount == 0) {
    return Hint + "takes no -p and no -e";
  }
  Hint += "takes -p ";
  for (UINT8 I = 0; I < Task->OperationCount; I++) {
    // The last operation is tested by its position, and the first is tested before it, so a single
    // one gets no joining word, two give 0 or 1, and three give 0, 1 or 2.
    const char *Between = I == 0 ? "" : I + 1 == Task->OperationCount ? " or " : ", ";
    Hint += Between + HexDigits(I, 1) + " (" + Task->Operations[I].Name + ")";
  }
  std::string Data = DataOperations(*Task);
  return Hint + (Data.empty() ? "" : "; -e with -p " + Data + " only");
}

} // namespace zelconfig
