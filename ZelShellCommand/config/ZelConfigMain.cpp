// Run sequence of one ZelConfig invocation: parse, open the log, banner,
// messages and help, size the storage and allocate the run's buffer, read
// (and analyze) the stored block, initiate the task, decide on the reset,
// clean up and reset. Also the verbose-mode prompt and the key reader with
// its on-screen countdown.
#include "../ZelShellCommands.h"

// Zero in the image file: the driver's entry sets the run state
// (ZelResetRunState), so that Task, Info and Data read 0x00FF from then on
// until a run sets them.
ZEL_CONFIG_PARAMS mZelConfigParams;
EFI_KEY_DATA mZelKeyData;

VOID ZelResetRunState(VOID) {
  ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  P.Buffer = nullptr;
  P.BufferSize = 0;
  P.Task = 0x00FF;
  P.Info = 0x00FF;
  P.Data = 0x00FF;
  P.Verbose = FALSE;
  P.Advanced = FALSE;
  P.EfiStorage.Supported = FALSE;
  P.EfiStorage.Buffer = nullptr;
  P.EfiStorage.Size = 0;
}

namespace {

// Ten countdown passes of two seconds each.
#define ZEL_COUNTDOWN_STEP_MICROSECONDS 2000000U

// The command line goes into the log alone, the command name first.
VOID EchoCommandLine(UINTN Argc, CHAR16 **Argv) {
  LogAscii("\nCommand Line> ");
  for (UINTN Index = 0; Argv != nullptr && Index < Argc; Index++) {
    if (Argv[Index] != nullptr) {
      LogString(Argv[Index]);
    }
    LogAscii(" ");
  }
  LogAscii("\n\n");
}

VOID PrintBanner(VOID) {
  OutputAscii("\n"
              "ZelConfig - Shell Command, Version 1.02, 12102020\n"
              "Copyright (c) 2020, ZelShellCommands developers. All rights reserved.\n"
              "\n");
}

// Sizes the storage and allocates the run's one buffer, whose second half
// becomes the block buffer. FALSE when the allocation failed and the run
// must go straight to its clean-up; a size of 0 leaves EfiStorage empty and
// lets the flows report it.
BOOLEAN AllocateRunBuffer(VOID) {
  ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  ZelFindNvStorageSize(&P.EfiStorage.Supported, &P.BufferSize);
  UINTN Size = P.BufferSize;
  ZelShowSize("      Max ZEL Data Size per Storage = ", (UINT32)Size);
  if (Size == 0) {
    P.BufferSize = 0;
    return TRUE;
  }

  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  VOID *Pool = nullptr;
  EFI_BOOT_SERVICES *BootServices = mSystemTable->BootServices;
  if (Size <= ((UINTN) ~(UINTN)0) / 2 && BootServices != nullptr && BootServices->AllocatePool != nullptr) {
    P.BufferSize = Size * 2;
    Status = BootServices->AllocatePool(EfiBootServicesData, P.BufferSize, &Pool);
  }
  if (EFI_ERROR(Status)) {
    ZelReportError("ERROR: Memory allocation error\n");
  } else if (Pool == nullptr) {
    ZelReportError("ERROR: Memory allocation success but allocated Memory Address NULL ==> BUG\n");
  }
  if (EFI_ERROR(Status) || Pool == nullptr) {
    P.Buffer = nullptr;
    P.BufferSize = 0;
    return FALSE;
  }
  P.Buffer = static_cast<UINT8 *>(Pool);
  P.EfiStorage.Buffer = P.Buffer + P.BufferSize / 2;
  P.EfiStorage.Size = P.BufferSize / 2;
  return TRUE;
}

// Read step, then the task step. TRUE when a task was initiated.
BOOLEAN RunStorageSteps(VOID) {
  ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  BOOLEAN Analyze = FALSE;
  if ((P.Flags & ZEL_OPT_STATUS) != 0) {
    Analyze = TRUE;
    if (!ZelAskStopOrContinue()) {
      ZelReportStoppedByUser(ZEL_OPT_STATUS);
      return FALSE;
    }
  }
  // With -t the variable must exist and be readable before anything is
  // written to it.
  if (!ZelReadNvStorageAndAnalyze(Analyze, P.EfiStorage.Supported, P.EfiStorage.Buffer, P.EfiStorage.Size)) {
    return FALSE;
  }
  if ((P.Flags & ZEL_OPT_TASK) == 0) {
    return FALSE;
  }
  if (!ZelAskStopOrContinue()) {
    ZelReportStoppedByUser(ZEL_OPT_TASK);
    return FALSE;
  }
  return ZelInitiateTask(P.EfiStorage.Supported, P.EfiStorage.Buffer, P.EfiStorage.Size);
}

// After a successful initiation: TRUE when the system is to be reset now.
BOOLEAN DecideReset(VOID) {
  OutputAscii("INFO: System Reset Required to complete the ZEL Task\n");
  BOOLEAN ResetNow;
  if ((mZelConfigParams.Flags & ZEL_OPT_NO_RESET) != 0) {
    ZelReportWarning("WARNING: System Reset Not Requested by user\n");
    ResetNow = FALSE;
  } else {
    ResetNow = ZelAskStopOrContinue();
    if (ResetNow) {
      OutputAscii("ACTION: Issue system reset....\n");
    } else {
      ZelReportWarning("WARNING: Program execution stopped by user\n");
    }
  }
  if (!ResetNow) {
    OutputAscii("ACTION: To complete the ZEL Task, System MUST be Reset....\n");
  }
  return ResetNow;
}

// The buffer held request data: it is wiped over its whole size first.
VOID FreeRunBuffer(VOID) {
  ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  if (P.Buffer != nullptr && P.BufferSize != 0) {
    FillBytes(P.Buffer, P.BufferSize, 0);
    EFI_BOOT_SERVICES *BootServices = mSystemTable->BootServices;
    EFI_STATUS Status = EFI_UNSUPPORTED;
    if (BootServices != nullptr && BootServices->FreePool != nullptr) {
      Status = BootServices->FreePool(P.Buffer);
    }
    if (EFI_ERROR(Status)) {
      ZelReportConsoleWarning("WARNING: Memory deallocation Error\n");
    }
  }
  P.Buffer = nullptr;
  P.BufferSize = 0;
  P.EfiStorage.Buffer = nullptr;
  P.EfiStorage.Size = 0;
}

[[noreturn]] VOID ResetAndHalt(VOID) {
  EFI_RUNTIME_SERVICES *RuntimeServices = mSystemTable->RuntimeServices;
  if (RuntimeServices != nullptr && RuntimeServices->ResetSystem != nullptr) {
    RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  AsciiPrintText("\n");
  ZelReportConsoleError("ERROR: System reset failure\n");
  AsciiPrint("ACTION: To complete the ZEL Task, System MUST be Reset....");
  CpuDeadLoop();
}

} // namespace

EFI_STATUS ZelConfigMain(UINTN Argc, CHAR16 **Argv) {
  if (mSystemTable == nullptr) {
    ZelReportConsoleWarning("WARNING: EFI_SYSTEM_TABLE not available -> ptr NULL => BUG\n");
    return EFI_DEVICE_ERROR;
  }
  ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  ZelResetRunState();
  ZelParseParameters(Argc, Argv);

  // A command line with any message gets no log file.
  if (P.ErrorBits == 0 && LogAllocateBuffer() && LogGenerateFileName(u"ZelConfig")) {
    LogOpenFile();
  }
  EchoCommandLine(Argc, Argv);
  PrintBanner();
  ZelPrintParameterMessages(ParameterMessageTable, ZEL_PARAMETER_MESSAGE_COUNT);
  if ((P.Flags & ZEL_OPT_HELP) != 0) {
    ZelPrintUsage();
    if (P.ErrorBits == 0) {
      ZelPrintHelp();
    }
  }
  P.Verbose = (P.Flags & ZEL_OPT_VERBOSE) != 0;
  P.Advanced = (P.Flags & ZEL_OPT_ADVANCED) != 0;

  BOOLEAN Initiated = FALSE;
  BOOLEAN ResetNow = FALSE;
  P.Buffer = nullptr;
  P.BufferSize = 0;
  if (P.ErrorBits == 0 && (P.Flags & (ZEL_OPT_STATUS | ZEL_OPT_TASK)) != 0 && AllocateRunBuffer()) {
    Initiated = RunStorageSteps();
    if (Initiated) {
      ResetNow = DecideReset();
    }
  }

  LogFinish();
  LogFreeBuffer();
  FreeRunBuffer();

  if (Initiated && ResetNow) {
    ResetAndHalt();
  }
  return EFI_SUCCESS;
}

BOOLEAN ZelAskStopOrContinue(VOID) {
  if (!mZelConfigParams.Verbose) {
    return TRUE;
  }
  AsciiPrint("ACTION: Press <S> to Stop and any other key to Continue.....");
  CONST EFI_KEY_DATA *Key = ZelReadKeyWithCountdown();
  BOOLEAN Continue = Key->UnicodeChar != u'S' && Key->UnicodeChar != u's';
  AsciiPrint("\n");
  return Continue;
}

VOID ZelReportStoppedByUser(UINT32 Option) {
  ZelReportWarning("WARNING: Program execution stopped by user\n");
  if ((Option & ZEL_OPT_STATUS) != 0) {
    ZelReportWarning("WARNING: ZEL Information not analyzed\n");
  } else if ((Option & ZEL_OPT_TASK) != 0) {
    ZelReportWarning("WARNING: ZEL Task not performed\n");
  }
  ZelReportWarning("WARNING: ZEL Configuration not completed\n");
}

EFI_KEY_DATA *ZelReadKeyWithCountdown(VOID) {
  FillBytes(&mZelKeyData, sizeof(mZelKeyData), 0);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input = mSimpleTextInputEx;
  if (Input == nullptr || Input->ReadKeyStrokeEx == nullptr) {
    return &mZelKeyData;
  }
  // Keys typed before the prompt do not count.
  if (Input->Reset != nullptr) {
    Input->Reset(Input, FALSE);
  }
  for (CHAR8 Digit = '9'; Digit >= '0'; Digit--) {
    // Each digit overwrites the previous one (the first, the prompt's last
    // character).
    AsciiPrint("\b%c", (UINT32)Digit);
    MicroSecondDelay(ZEL_COUNTDOWN_STEP_MICROSECONDS);
    FillBytes(&mZelKeyData, sizeof(mZelKeyData), 0);
    if (Input->ReadKeyStrokeEx(Input, &mZelKeyData) == EFI_SUCCESS) {
      return &mZelKeyData;
    }
  }
  // Whatever a failed read left in the record, it reports no key.
  FillBytes(&mZelKeyData, sizeof(mZelKeyData), 0);
  return &mZelKeyData;
}
