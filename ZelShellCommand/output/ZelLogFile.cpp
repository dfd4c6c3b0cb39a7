// The log file of a ZelConfig run: the log buffer's allocation and release,
// the file name (directory, command, switches, date and time), and the
// creation, writing and closing of the file through the shell protocol.
// A failure here costs the log, never the command: every message goes to the
// console only, and the run goes on with console output alone. The name,
// whether the file was written and the message that says why not are also
// reported as facts.
#include "../ZelShellCommands.h"

ZEL_LOG_STATE mZelLog;

namespace {

// Characters of "-YYYYMMDD-HHMMSS".
constexpr UINTN kDateTimeChars = 16;
// Characters of ".Log" and its NUL.
constexpr UINTN kExtensionChars = 5;
// The log file name is shown and logged in pieces of this many characters,
// so that a name longer than one log text still reaches the log whole.
constexpr UINTN kNamePieceChars = 100;

BOOLEAN IsTimeValid(CONST EFI_TIME *Time) {
  return Time->Year <= 9999 && Time->Month >= 1 && Time->Month <= 12 && Time->Day >= 1 && Time->Day <= 31 &&
         Time->Hour <= 23 && Time->Minute <= 59 && Time->Second <= 59;
}

// The runtime services for the time query: the image's, or the current
// invocation's when the image has none.
EFI_RUNTIME_SERVICES *TimeServices(VOID) {
  if (gRT != nullptr) {
    return gRT;
  }
  return mSystemTable != nullptr ? mSystemTable->RuntimeServices : nullptr;
}

EFI_BOOT_SERVICES *BootServices(VOID) {
  return mSystemTable != nullptr ? mSystemTable->BootServices : nullptr;
}

// A message of the log code, on the console alone: the log cannot hold what
// went wrong with it. The first one that says why the log file is missing or
// damaged is the run's log error.
VOID ShowLogProblem(UINT8 Mark, CONST CHAR8 *Text, BOOLEAN AboutLog = TRUE) {
  if (AboutLog) {
    ZelReportFactData(ZelFactLogError, 0, Text, nullptr);
  }
  ZelReportConsoleText(Mark, Text);
}

UINT32 FileNameChars(VOID) {
  UINT32 Count = 0;
  while (Count < ZEL_LOG_FILE_NAME_CHARS && mZelLog.LogFileName[Count] != 0) {
    Count++;
  }
  return Count;
}

// Shows the file name on the console and appends it to the log.
VOID OutputFileName(VOID) {
  CHAR16 Piece[kNamePieceChars + 1];
  AsciiPrint("%s", mZelLog.LogFileName);
  UINTN Index = 0;
  while (Index < ZEL_LOG_FILE_NAME_CHARS && mZelLog.LogFileName[Index] != 0) {
    UINTN Count = 0;
    while (Count < kNamePieceChars && Index < ZEL_LOG_FILE_NAME_CHARS && mZelLog.LogFileName[Index] != 0) {
      Piece[Count++] = mZelLog.LogFileName[Index++];
    }
    Piece[Count] = 0;
    LogString(Piece);
  }
}

} // namespace

VOID LogResetState(VOID) {
  mZelLog.LogBufferPool = nullptr;
  mZelLog.LogBuffer = nullptr;
  mZelLog.LogFileHandle = nullptr;
  mZelLog.LogBufferSize = 0;
  mZelLog.LogBufferUsed = 0;
  FillBytes(mZelLog.LogBaseName, sizeof(mZelLog.LogBaseName), 0);
  FillBytes(mZelLog.LogFileName, sizeof(mZelLog.LogFileName), 0);
}

VOID LogInitialize(VOID) {
  LogResetState();
  FillBytes(mZelLog.LogDirectory, sizeof(mZelLog.LogDirectory), 0);
  FillBytes(mZelLog.LogParameters, sizeof(mZelLog.LogParameters), 0);
  mZelLog.LogParametersRoom = ZEL_LOG_PARAMETERS_USED;
}

BOOLEAN LogAllocateBuffer(VOID) {
  LogResetState();
  CONST CHAR8 *Message = nullptr;
  BOOLEAN AboutLog = TRUE;
  EFI_BOOT_SERVICES *Services = BootServices();
  if (mShellProtocol == nullptr) {
    Message = "ERROR: Ptr to EFI_SHELL_PROTOCOL NULL ==> BUG\n";
    AboutLog = FALSE;
  } else if (Services == nullptr || EFI_ERROR(Services->AllocatePool(EfiBootServicesData, ZEL_LOG_BUFFER_SIZE,
                                                                     &mZelLog.LogBufferPool))) {
    Message = "ERROR: Memory allocation error -> Log File not generated\n";
  } else if (mZelLog.LogBufferPool == nullptr) {
    Message = "ERROR: Log-File Memory allocation success but memory address NULL => BUG\n";
  }
  if (Message != nullptr) {
    ShowLogProblem(ZelMarkError, Message, AboutLog);
    LogResetState();
    ShowLogProblem(ZelMarkWarning, "WARNING: Log File not generated\n");
    return FALSE;
  }
  mZelLog.LogBuffer = static_cast<UINT8 *>(mZelLog.LogBufferPool);
  mZelLog.LogBufferSize = ZEL_LOG_BUFFER_SIZE;
  return TRUE;
}

VOID AppendTwoDigits(CHAR16 *Destination, UINTN Value) {
  Value %= 100;
  Destination[0] = (CHAR16)(u'0' + Value / 10);
  Destination[1] = (CHAR16)(u'0' + Value % 10);
}

VOID AppendDateTime(CHAR16 *Destination, UINTN Room) {
  if (Destination == nullptr || Room < kDateTimeChars) {
    return;
  }
  EFI_RUNTIME_SERVICES *Services = TimeServices();
  if (Services == nullptr || Services->GetTime == nullptr) {
    return;
  }
  EFI_TIME Time;
  FillBytes(&Time, sizeof(Time), 0);
  if (EFI_ERROR(Services->GetTime(&Time, nullptr)) || !IsTimeValid(&Time)) {
    return;
  }
  Destination[0] = u'-';
  AppendTwoDigits(&Destination[1], Time.Year / 100);
  AppendTwoDigits(&Destination[3], Time.Year % 100);
  AppendTwoDigits(&Destination[5], Time.Month);
  AppendTwoDigits(&Destination[7], Time.Day);
  Destination[9] = u'-';
  AppendTwoDigits(&Destination[10], Time.Hour);
  AppendTwoDigits(&Destination[12], Time.Minute);
  AppendTwoDigits(&Destination[14], Time.Second);
}

BOOLEAN LogBuildBaseName(CHAR16 *Destination, UINTN Capacity, CONST CHAR16 *CommandName,
                         CONST CHAR16 *Switches) {
  if (Destination == nullptr || Capacity == 0 || CommandName == nullptr || Switches == nullptr) {
    return FALSE;
  }
  UINTN Count = 0;
  CONST CHAR16 *CONST Sources[] = {CommandName, Switches};
  for (CONST CHAR16 *Source : Sources) {
    for (; *Source != 0; Source++) {
      if (Count >= Capacity) {
        Destination[0] = 0;
        return FALSE;
      }
      Destination[Count++] = *Source;
    }
  }
  // Room for the date and time is kept whether or not the clock gives them,
  // so that a name fits the same limits at any time; the extension follows
  // directly after what was written.
  UINTN End = Count;
  if (Count + kDateTimeChars < Capacity) {
    Destination[Count] = 0;
    AppendDateTime(&Destination[Count], Capacity - Count);
    if (Destination[Count] == u'-') {
      End = Count + kDateTimeChars;
    }
  }
  if (Count + kDateTimeChars + kExtensionChars > Capacity) {
    Destination[0] = 0;
    return FALSE;
  }
  CONST CHAR16 Extension[kExtensionChars] = {u'.', u'L', u'o', u'g', 0};
  for (UINTN Index = 0; Index < kExtensionChars; Index++) {
    Destination[End + Index] = Extension[Index];
  }
  return TRUE;
}

BOOLEAN LogGenerateFileName(CONST CHAR16 *CommandName) {
  FillBytes(mZelLog.LogBaseName, sizeof(mZelLog.LogBaseName), 0);
  FillBytes(mZelLog.LogFileName, sizeof(mZelLog.LogFileName), 0);
  BOOLEAN Success =
      LogBuildBaseName(mZelLog.LogBaseName, ZEL_LOG_BASE_NAME_CHARS, CommandName, mZelLog.LogParameters);

  UINTN Length = 0;
  if (Success && mZelLog.LogDirectory[0] != 0) {
    while (Length < ZEL_LOG_DIRECTORY_CHARS && mZelLog.LogDirectory[Length] != 0) {
      mZelLog.LogFileName[Length] = mZelLog.LogDirectory[Length];
      Length++;
    }
    if (Length >= ZEL_LOG_DIRECTORY_CHARS) {
      Success = FALSE;
    } else if (mZelLog.LogFileName[Length - 1] != u'/' && mZelLog.LogFileName[Length - 1] != u'\\') {
      mZelLog.LogFileName[Length++] = u'\\';
    }
  }
  if (Success) {
    UINTN Index = 0;
    for (;;) {
      if (Length >= ZEL_LOG_FILE_NAME_CHARS || Index >= ZEL_LOG_BASE_NAME_CHARS) {
        Success = FALSE;
        break;
      }
      CHAR16 Character = mZelLog.LogBaseName[Index++];
      mZelLog.LogFileName[Length++] = Character;
      if (Character == 0) {
        break;
      }
    }
  }

  if (!Success) {
    ShowLogProblem(ZelMarkError, "ERROR: Log Filename generation error\n");
    FillBytes(mZelLog.LogBaseName, sizeof(mZelLog.LogBaseName), 0);
    FillBytes(mZelLog.LogFileName, sizeof(mZelLog.LogFileName), 0);
    return FALSE;
  }
  ZelReportFactData(ZelFactLogName, FileNameChars(), nullptr, (CONST UINT8 *)mZelLog.LogFileName);
  AsciiPrint("INFO: Log Filename -> %s\n", mZelLog.LogFileName);
  return TRUE;
}

BOOLEAN LogOpenFile(VOID) {
  if (mZelLog.LogFileName[0] == 0 || mZelLog.LogBuffer == nullptr || mShellProtocol == nullptr) {
    ShowLogProblem(ZelMarkWarning, "WARNING: Log File -> Not generated\n");
    return FALSE;
  }
  // The shell's CreateFile opens an existing file without emptying it: an
  // older, longer file of the same name would keep its tail after this run's
  // log. Removing it first makes the file hold exactly this run's log. A
  // missing file is the usual case, so the result does not matter.
  mShellProtocol->DeleteFileByName(mZelLog.LogFileName);

  CONST CHAR8 *Message = nullptr;
  mZelLog.LogFileHandle = nullptr;
  EFI_STATUS Status =
      mShellProtocol->CreateFile(mZelLog.LogFileName, EFI_FILE_ARCHIVE, &mZelLog.LogFileHandle);
  if (EFI_ERROR(Status) || mZelLog.LogFileHandle == nullptr) {
    // A failed create hands back no handle that could be closed.
    mZelLog.LogFileHandle = nullptr;
    Message = "ERROR: Log File Create error\n";
  } else if (EFI_ERROR(mShellProtocol->SetFilePosition(mZelLog.LogFileHandle, 0))) {
    Message = "ERROR: Log File Set Position error\n";
  }
  if (Message == nullptr) {
    return TRUE;
  }

  ShowLogProblem(ZelMarkError, Message);
  ShowLogProblem(ZelMarkWarning, "WARNING: Log File -> Not generated\n");
  LogCloseFile();
  LogDeleteFile();
  mZelLog.LogBuffer = nullptr;
  mZelLog.LogFileHandle = nullptr;
  FillBytes(mZelLog.LogFileName, sizeof(mZelLog.LogFileName), 0);
  return FALSE;
}

BOOLEAN LogWriteBuffer(VOID) {
  if (mZelLog.LogFileHandle == nullptr || mZelLog.LogBuffer == nullptr || mShellProtocol == nullptr) {
    return TRUE;
  }
  UINTN Count = mZelLog.LogBufferUsed;
  EFI_STATUS Status = mShellProtocol->WriteFile(mZelLog.LogFileHandle, &Count, mZelLog.LogBuffer);
  return !EFI_ERROR(Status) && Count == mZelLog.LogBufferUsed;
}

BOOLEAN LogFlush(VOID) {
  BOOLEAN Success = TRUE;
  if (mZelLog.LogBuffer != nullptr && mZelLog.LogBufferUsed > 0) {
    Success = LogWriteBuffer();
    if (!Success) {
      LogCloseFile();
    }
  }
  mZelLog.LogBufferUsed = 0;
  return Success;
}

BOOLEAN LogCloseFile(VOID) {
  BOOLEAN Success = TRUE;
  if (mZelLog.LogFileHandle != nullptr && mShellProtocol != nullptr) {
    EFI_STATUS FlushStatus = mShellProtocol->FlushFile(mZelLog.LogFileHandle);
    EFI_STATUS CloseStatus = mShellProtocol->CloseFile(mZelLog.LogFileHandle);
    Success = !EFI_ERROR(FlushStatus) && !EFI_ERROR(CloseStatus);
  }
  mZelLog.LogBuffer = nullptr;
  mZelLog.LogFileHandle = nullptr;
  return Success;
}

VOID LogDeleteFile(VOID) {
  if (mShellProtocol != nullptr && mZelLog.LogFileName[0] != 0) {
    mShellProtocol->DeleteFileByName(mZelLog.LogFileName);
  }
}

BOOLEAN LogFinish(VOID) {
  if (mZelLog.LogFileName[0] == 0 || mZelLog.LogBuffer == nullptr || mZelLog.LogFileHandle == nullptr) {
    ZelReportFact(ZelFactLogWritten, FALSE);
    AsciiPrint("\nINFO: Log File -> Not generated\n");
    return FALSE;
  }
  OutputAscii("\nINFO: Log File -> ");
  OutputFileName();
  OutputAscii("\n");
  BOOLEAN Flushed = LogFlush();
  BOOLEAN Closed = LogCloseFile();
  ZelReportFact(ZelFactLogWritten, Flushed && Closed);
  if (Flushed && Closed) {
    return TRUE;
  }
  ShowLogProblem(ZelMarkWarning, "WARNING: Log File may be corrupted\n");
  return FALSE;
}

BOOLEAN LogFreeBuffer(VOID) {
  BOOLEAN Success = TRUE;
  if (mZelLog.LogBufferPool != nullptr && mZelLog.LogBufferSize != 0) {
    FillBytes(mZelLog.LogBufferPool, mZelLog.LogBufferSize, 0);
    EFI_BOOT_SERVICES *Services = BootServices();
    if (Services == nullptr || EFI_ERROR(Services->FreePool(mZelLog.LogBufferPool))) {
      ShowLogProblem(ZelMarkWarning, "WARNING: Log File Memory deallocation error\n");
      Success = FALSE;
    }
  }
  LogResetState();
  return Success;
}
