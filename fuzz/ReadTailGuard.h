// Makes a read past the variable's data a finding even where it stays inside
// the driver's buffer. GetVariable fills only the first DataSize bytes of the
// 4096-byte block buffer; the rest holds whatever the pool held, and the
// analysis must treat it as absent. AddressSanitizer only sees reads past the
// end of the pool block, so after each GetVariable the bytes of the buffer
// past the data are poisoned: any access to them traps with a report. The
// driver clears the whole buffer when the run ends, after it has closed its
// log file and freed the log buffer, so the poison is lifted at the first
// CloseFile or FreePool that follows.
//
// Only for runs that read and analyze (-s): forming a request writes into
// that buffer.
#pragma once

#include <sanitizer/asan_interface.h>

#include "FuzzSession.h"

namespace zelfuzz {

class ReadTailGuard {
public:
  // Puts the guard between the driver and the platform's services.
  static void Install(host::Platform &Plat) {
    EFI_SYSTEM_TABLE *System = Plat.SystemTable();
    State &S = Get();
    S.GetVariable = System->RuntimeServices->GetVariable;
    S.FreePool = System->BootServices->FreePool;
    S.CloseFile = Plat.Shell()->CloseFile;
    System->RuntimeServices->GetVariable = GetVariable;
    System->BootServices->FreePool = FreePool;
    Plat.Shell()->CloseFile = CloseFile;
  }

  // True when a poisoned tail is still waiting to be lifted (a run that
  // ended without CloseFile or FreePool).
  static bool Pending() { return Get().Tail != nullptr; }

private:
  struct State {
    EFI_GET_VARIABLE GetVariable = nullptr;
    EFI_FREE_POOL FreePool = nullptr;
    EFI_SHELL_CLOSE_FILE CloseFile = nullptr;
    UINT8 *Tail = nullptr;
    size_t TailSize = 0;
  };
  static State &Get() {
    static State S;
    return S;
  }

  static void Lift() {
    State &S = Get();
    if (S.Tail != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(S.Tail, S.TailSize);
      S.Tail = nullptr;
      S.TailSize = 0;
    }
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data) {
    State &S = Get();
    Lift();
    const UINTN Room = DataSize != nullptr ? *DataSize : 0;
    EFI_STATUS Status = S.GetVariable(Name, Guid, Attributes, DataSize, Data);
    const UINTN Used = EFI_ERROR(Status) ? 0 : *DataSize;
    if (Data != nullptr && Used < Room) {
      S.Tail = static_cast<UINT8 *>(Data) + Used;
      S.TailSize = Room - Used;
      ASAN_POISON_MEMORY_REGION(S.Tail, S.TailSize);
    }
    return Status;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    Lift();
    return Get().FreePool(Buffer);
  }

  static EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE Handle) {
    Lift();
    return Get().CloseFile(Handle);
  }
};

} // namespace zelfuzz
