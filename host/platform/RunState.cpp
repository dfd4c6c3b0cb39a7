/*
 * Reads and resets the core's module-wide settings and log state for the host. ResetRunState
 * prepares the state before a command, LastCommand copies out what the parse left, and OpenLogName
 * and EndRunEarly act on the log. Both treat the log as open only when its buffer and its file
 * handle are set.
 */
#include "platform/RunState.h"

#include "ZelShellCommands.h"

namespace host {

CommandState LastCommand() {
  const ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  CommandState S;
  S.Rejected = P.ErrorBits != 0;
  S.Status = (P.Flags & ZEL_OPT_STATUS) != 0;
  S.Task = (P.Flags & ZEL_OPT_TASK) != 0;
  S.Help = (P.Flags & ZEL_OPT_HELP) != 0;
  S.LogPath = (P.Flags & ZEL_OPT_PATH) != 0;
  // The numbers are copied whether or not their option was given, so test the flag first.
  S.TaskNumber = P.Task;
  S.Info = (P.Flags & ZEL_OPT_INFO) != 0;
  S.InfoNumber = P.Info;
  S.Data = (P.Flags & ZEL_OPT_DATA) != 0;
  S.DataNumber = P.Data;
  return S;
}

void ResetRunState() {
  mZelConfigParams.Flags = 0;
  mZelConfigParams.ErrorBits = 0;
  ZelResetRunState();
  LogInitialize();
}

std::string OpenLogName() {
  std::string Name;
  if (mZelLog.LogBuffer == nullptr || mZelLog.LogFileHandle == nullptr) {
    return Name;
  }
  for (size_t I = 0; I < ZEL_LOG_FILE_NAME_CHARS && mZelLog.LogFileName[I] != 0; I++) {
    // The name is 16-bit text: a character outside ASCII, such as 0xE9, becomes a question mark.
    Name += static_cast<char>(mZelLog.LogFileName[I] < 0x80 ? mZelLog.LogFileName[I] : '?');
  }
  return Name;
}

bool EndRunEarly(const std::string &Closing) {
  bool Kept = false;
  if (mZelLog.LogBuffer != nullptr && mZelLog.LogFileHandle != nullptr) {
    LogAscii(Closing.c_str());
    Kept = LogFlush() && LogCloseFile();
  }
  LogFreeBuffer();
  // The run's buffer may hold a request: it is wiped as at every end.
  if (mZelConfigParams.Buffer != nullptr && mZelConfigParams.BufferSize != 0) {
    FillBytes(mZelConfigParams.Buffer, mZelConfigParams.BufferSize, 0);
  }
  return Kept;
}

} // namespace host
