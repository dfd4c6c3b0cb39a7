#include "zelconfig/ZelconfigPending.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "ZelShellCommands.h"
#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigExit.h"

namespace zelconfig {

std::optional<unsigned> PendingTask(host::VariableStore &Store) {
  std::optional<host::Variable> Stored = Store.Find(mZelVariableName, gOobVbhTpmDataGuid);
  if (!Stored || Stored->Data.size() < sizeof(ZEL_HEADER)) {
    return std::nullopt;
  }
  const std::vector<uint8_t> &D = Stored->Data;
  ZEL_HEADER Head;
  std::memcpy(&Head, D.data(), sizeof(Head));
  // Only a request ZelConfig formed and the firmware has not answered; and a
  // block the firmware would refuse (its Total Length out of the data, its
  // checksum wrong) is no request it will perform.
  if (Head.Signature != ZEL_SIGNATURE || (Head.Task & ZEL_TASK_PERFORMED) != 0 ||
      Head.TotalLength < sizeof(ZEL_HEADER) || Head.TotalLength > D.size() ||
      ZelCalculateSum8(D.data(), Head.TotalLength) != 0) {
    return std::nullopt;
  }
  return Head.Task;
}

int GuardPending(const CommandLine &Line, Machine &M, std::ostream &Err) {
  if (!Line.Command.Task || Line.O.ReplacePending) {
    return 0;
  }
  // This reads the variable as the writer's last step before the core's -t
  // run, under the writers' lock, so that nobody can store a request
  // between the check and the write. The check reads quietly: a variable
  // it cannot read is the core's to report, once, when its -t run reads it.
  host::EfivarfsVariables &Variables = *M.Variables;
  std::function<void(const std::string &)> Note = std::exchange(Variables.Note, nullptr);
  std::optional<unsigned> Pending = PendingTask(Variables);
  Variables.Note = std::move(Note);
  if (!Pending) {
    return 0;
  }
  Err << "zelconfig: a request for task " << zelrender::TaskHex(*Pending) << " (" << TaskName(*Pending)
      << ") is stored and not performed yet: reboot to let the platform firmware perform it and "
      << "check with zelconfig -s, or give --replace-pending to replace it; nothing was written\n";
  M.Plat.UnloadDriver();
  return kExitPending;
}

} // namespace zelconfig
