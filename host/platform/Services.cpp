// The UEFI services themselves: plain functions with the UEFI calling
// convention. Each one counts its call and applies an injected fault, checks
// its arguments as firmware does, then asks the back end of its kind.
#include <cstdlib>
#include <cstring>

#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"
#include "platform/Text.h"

namespace host {

// The members are static because the UEFI tables hold plain function pointers, with no object
// passed along; the services reach their state through Platform::Current(). A result from Enter
// means a fault is due on this call. FreePool, WriteFile and CloseFile do not simply return its
// status at once, as noted in each.
struct Services {
  static Platform &P() { return Platform::Current(); }

  // The renderers see every line the console shows, those the core prints
  // past its reports included: the text goes to the observers as UTF-8, in
  // pieces of a stack buffer, and only while one is attached (this runs for
  // every print of a fuzzed run).
  static void ReportShown(const CHAR16 *String) {
    if (!ZelObserved()) {
      return;
    }
    char Piece[260];
    size_t Used = 0;
    auto Flush = [&Piece, &Used] {
      // The report points into Piece, which is reused for the next part and gone on return, so an
      // observer that keeps the text has to copy it.
      Piece[Used] = 0;
      ZEL_REPORT Report = {ZelKindConsole, 0, 0, 0, 0, Piece, nullptr};
      ZelObserve(&Report);
      Used = 0;
    };
    for (; *String != 0; String++) {
      Used = static_cast<size_t>(EncodeUtf8(*String, Piece + Used) - Piece);
      // Up to 255 bytes may be used when a character is added; even four more make 259, which
      // leaves the last byte for the terminator. Flushing here, between characters, also keeps a
      // UTF-8 sequence from being split over two pieces.
      if (Used >= sizeof(Piece) - 4) {
        Flush();
      }
    }
    if (Used != 0) {
      Flush();
    }
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    auto F = P().Enter(Service::AllocatePool);
    if (F) {
      // This kind claims success yet hands out no memory, so a caller that tests only the status
      // is caught out.
      if (F->Kind == FaultKind::NullAddress) {
        if (Buffer != nullptr) {
          *Buffer = nullptr;
        }
        return EFI_SUCCESS;
      }
      return F->Status;
    }
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Pool memory holds whatever was there before: fill it with a pattern so
    // that code relying on zeroed memory shows up.
    void *Block = std::malloc(Size == 0 ? 1 : Size);
    // An empty request still asks for one byte, because malloc(0) may return null and would then
    // look like a lack of memory.
    if (Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(Block, 0xAF, Size == 0 ? 1 : Size);
    // The requested size is recorded, 0 for an empty request, and FreePool later reads it back to
    // know how many bytes to inspect.
    P().LiveBlocks_[Block] = Size;
    P().Allocations_++;
    *Buffer = Block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    auto F = P().Enter(Service::FreePool);
    auto It = P().LiveBlocks_.find(Buffer);
    // The lookup comes before the fault, so a pointer that is not a live block, such as one
    // already freed, is counted and refused even when a fault is due on this call.
    if (It == P().LiveBlocks_.end()) {
      P().UnknownFrees_++;
      return EFI_INVALID_PARAMETER;
    }
    if (F) {
      // A failing FreePool leaves the block allocated, as firmware would.
      return F->Status;
    }
    // The contents must be looked at before free, and the size read before the entry is erased.
    // Freed_ keeps both results for each block released.
    P().Freed_.push_back({It->second, AllZero(Buffer, It->second)});
    P().LiveBlocks_.erase(It);
    std::free(Buffer);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE, VOID *Interface) {
    if (auto F = P().Enter(Service::InstallProtocolInterface)) {
      return F->Status;
    }
    if (Handle == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return P().Install(Handle, *Protocol, Interface);
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                      VOID *Interface) {
    if (auto F = P().Enter(Service::UninstallProtocolInterface)) {
      return F->Status;
    }
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return P().Uninstall(Handle, *Protocol, Interface);
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface) {
    if (auto F = P().Enter(Service::HandleProtocol)) {
      return F->Status;
    }
    if (Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    void *Found = P().Lookup(Handle, *Protocol);
    *Interface = Found;
    // A null from Lookup is stored in Interface as well, so the caller does not keep a stale
    // pointer when the answer is EFI_UNSUPPORTED.
    return Found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID *Protocol, VOID *, VOID **Interface) {
    if (auto F = P().Enter(Service::LocateProtocol)) {
      // Any fault clears the output, so with LocateProtocol=NULL the caller sees EFI_SUCCESS and a
      // null interface.
      if (Interface != nullptr) {
        *Interface = nullptr;
      }
      return F->Status;
    }
    if (Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The loop body returns on its first pass: it takes the first handle in the list, and an empty
    // list falls through to EFI_NOT_FOUND.
    for (EFI_HANDLE H : P().HandlesWith(*Protocol)) {
      *Interface = P().Lookup(H, *Protocol);
      return EFI_SUCCESS;
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol,
                                              VOID *, UINTN *NoHandles, EFI_HANDLE **Buffer) {
    if (auto F = P().Enter(Service::LocateHandleBuffer)) {
      return F->Status;
    }
    if (SearchType != ByProtocol || Protocol == nullptr || NoHandles == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> Found = P().HandlesWith(*Protocol);
    if (Found.empty()) {
      *NoHandles = 0;
      *Buffer = nullptr;
      return EFI_NOT_FOUND;
    }
    // The caller frees the buffer with FreePool; it is counted like any pool block.
    void *Block = nullptr;
    // This goes through the service itself, so it counts as an AllocatePool call and can take that
    // service's fault: AllocatePool#1 strikes here if no pool call came before. Three handles of 8
    // bytes ask for 24.
    EFI_STATUS Status = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Block);
    // The null test is needed besides the status, since a NULL fault returns EFI_SUCCESS without a
    // block.
    if (EFI_ERROR(Status) || Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(Block, Found.data(), Found.size() * sizeof(EFI_HANDLE));
    *NoHandles = Found.size();
    *Buffer = static_cast<EFI_HANDLE *>(Block);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    if (auto F = P().Enter(Service::Stall)) {
      return F->Status;
    }
    P().StalledMicros_ += Microseconds;
    P().Clock_->Wait(Microseconds);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
    if (auto F = P().Enter(Service::GetTime)) {
      return F->Status;
    }
    if (Time == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Capabilities may be null. They are filled in before the clock is asked, so they are set even
    // when Now returns an error.
    if (Capabilities != nullptr) {
      Capabilities->Resolution = 1;
      Capabilities->Accuracy = 50000000;
      Capabilities->SetsToZero = FALSE;
    }
    return P().Clock_->Now(Time);
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data) {
    if (auto F = P().Enter(Service::GetVariable)) {
      return F->Status;
    }
    if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return P().Variables_->Get(Name, *Guid, Attributes, DataSize, Data);
  }

  static EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       VOID *Data) {
    if (auto F = P().Enter(Service::SetVariable)) {
      return F->Status;
    }
    // Null data is accepted only with a size of 0, which passes an empty value on to Set.
    if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
    std::vector<uint8_t> Value(Bytes, Bytes + (DataSize == 0 ? 0 : DataSize));
    return P().Variables_->Set(Name, *Guid, Attributes, Value);
  }

  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {
    if (P().Enter(Service::ResetSystem)) {
      // A failing reset returns to the caller, which must cope with it.
      return;
    }
    P().EndBoot(false);
  }

  // Does not call Enter, so it is not counted; a Reset fault belongs to InputReset.
  static EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
    if (auto F = P().Enter(Service::OutputString)) {
      return F->Status;
    }
    if (String == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    P().Console_->Write(String);
    // The echo is optional. A call with a fault or a null string returns earlier, so the console,
    // the echo and the observers are given the same strings, in this order.
    if (P().ConsoleEcho) {
      P().ConsoleEcho(String);
    }
    ReportShown(String);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) {
    if (auto F = P().Enter(Service::Reset)) {
      return F->Status;
    }
    P().Keys_->Reset();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *KeyData) {
    if (auto F = P().Enter(Service::ReadKeyStrokeEx)) {
      return F->Status;
    }
    if (KeyData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 Key = P().Keys_->Poll();
    // Zero from Poll means no key is waiting; KeyData is then left as it was.
    if (Key == 0) {
      return EFI_NOT_READY;
    }
    // Clearing the whole structure first leaves the scan code and the shift state at zero, so a
    // key is told by its character alone.
    std::memset(KeyData, 0, sizeof(*KeyData));
    KeyData->UnicodeChar = Key;
    return EFI_SUCCESS;
  }

  // --- Shell file members ----------------------------------------------------

  static Platform::OpenFile *FileOf(SHELL_FILE_HANDLE Handle) {
    // The pointer leads into OpenFiles_, so it must not be used once the entry is erased. A handle
    // that was closed is no longer found and gives null.
    auto It = P().OpenFiles_.find(Handle);
    return It == P().OpenFiles_.end() ? nullptr : &It->second;
  }

  static EFI_STATUS EFIAPI CreateFile(CONST CHAR16 *FileName, UINT64, SHELL_FILE_HANDLE *FileHandle) {
    if (auto F = P().Enter(Service::CreateFile)) {
      return F->Status;
    }
    if (FileName == nullptr || FileHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::string File = P().Files_->Resolve(FileName);
    if (File.empty()) {
      return EFI_NOT_FOUND;
    }
    // Like the UEFI Shell, an existing file is opened as it is: not truncated.
    EFI_STATUS Status = P().Files_->Open(File);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The handle is a number used as a key into OpenFiles_ and is not dereferenced. Stepping by
    // 0x10 each time, say from 0x1000 to 0x1010, gives two opens of one file separate handles and
    // positions.
    void *Handle = reinterpret_cast<void *>(P().NextFileHandle_);
    P().NextFileHandle_ += 0x10;
    P().OpenFiles_[Handle] = Platform::OpenFile{File, 0};
    *FileHandle = Handle;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position) {
    if (auto F = P().Enter(Service::SetFilePosition)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    File->Position = Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position) {
    if (auto F = P().Enter(Service::GetFilePosition)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr || Position == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Position = File->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer) {
    if (auto F = P().Enter(Service::ReadFile)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr || ReadSize == nullptr || (Buffer == nullptr && *ReadSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    size_t Count = *ReadSize;
    EFI_STATUS Status = P().Files_->Read(File->File, File->Position, Buffer, &Count);
    // A failed read leaves ReadSize and the position untouched. After a good one from position 100
    // that yields 20 of 64 bytes, ReadSize is 20 and the position 120.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    *ReadSize = static_cast<UINTN>(Count);
    File->Position += Count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
    auto F = P().Enter(Service::WriteFile);
    if (F && F->Kind != FaultKind::ShortWrite) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Count = *BufferSize;
    if (F) {
      // Half, rounded down: 9 bytes become 4 and 1 becomes 0. The call can still succeed, so only
      // the count put back in BufferSize tells the caller.
      Count = Count / 2;
    }
    EFI_STATUS Status = P().Files_->Write(File->File, File->Position, Buffer, Count);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    File->Position += Count;
    *BufferSize = Count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FlushFile(SHELL_FILE_HANDLE FileHandle) {
    if (auto F = P().Enter(Service::FlushFile)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    return File != nullptr ? P().Files_->Flush(File->File) : EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE FileHandle) {
    auto F = P().Enter(Service::CloseFile);
    auto It = P().OpenFiles_.find(FileHandle);
    if (It == P().OpenFiles_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    // The handle is gone even when the close reports an error.
    EFI_STATUS Closed = P().Files_->Close(It->second.File);
    P().OpenFiles_.erase(It);
    // A fault changes only the answer: the file is closed and its entry erased before the fault's
    // status is returned.
    return F ? F->Status : Closed;
  }

  static EFI_STATUS EFIAPI DeleteFile(SHELL_FILE_HANDLE FileHandle) {
    // Unlike in CloseFile, a fault here returns before anything is done, so the handle stays open
    // and the file stays.
    if (auto F = P().Enter(Service::DeleteFile)) {
      return F->Status;
    }
    auto It = P().OpenFiles_.find(FileHandle);
    if (It == P().OpenFiles_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    // The handle is closed whatever became of the file.
    P().Files_->Remove(It->second.File);
    P().Files_->Close(It->second.File);
    P().OpenFiles_.erase(It);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DeleteFileByName(CONST CHAR16 *FileName) {
    if (auto F = P().Enter(Service::DeleteFileByName)) {
      return F->Status;
    }
    if (FileName == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::string File = P().Files_->Resolve(FileName);
    if (File.empty()) {
      return EFI_NOT_FOUND;
    }
    for (const auto &Open : P().OpenFiles_) {
      // Names are compared after Resolve, so another spelling that resolves to the same file is
      // refused too while that file is open.
      if (Open.second.File == File) {
        return EFI_ACCESS_DENIED;
      }
    }
    return P().Files_->Remove(File);
  }
};

// Fills the UEFI tables with the functions above, so it has to run before the core calls through
// them. Entries not named here keep what they held.
void Platform::WireServices() {
  ConOut_.Reset = Services::TextReset;
  ConOut_.OutputString = Services::OutputString;

  TextInEx_.Reset = Services::InputReset;
  TextInEx_.ReadKeyStrokeEx = Services::ReadKeyStrokeEx;

  // The number is written so that on a little-endian machine its lowest byte, 0x42 or B, comes
  // first in memory and the text reads forwards.
  BootServices_.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  BootServices_.Hdr.HeaderSize = sizeof(BootServices_);
  BootServices_.AllocatePool = Services::AllocatePool;
  BootServices_.FreePool = Services::FreePool;
  BootServices_.InstallProtocolInterface = Services::InstallProtocolInterface;
  BootServices_.UninstallProtocolInterface = Services::UninstallProtocolInterface;
  BootServices_.HandleProtocol = Services::HandleProtocol;
  BootServices_.Stall = Services::Stall;
  BootServices_.LocateHandleBuffer = Services::LocateHandleBuffer;
  BootServices_.LocateProtocol = Services::LocateProtocol;

  RuntimeServices_.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
  RuntimeServices_.Hdr.HeaderSize = sizeof(RuntimeServices_);
  RuntimeServices_.GetTime = Services::GetTime;
  RuntimeServices_.GetVariable = Services::GetVariable;
  RuntimeServices_.SetVariable = Services::SetVariable;
  RuntimeServices_.ResetSystem = Services::ResetSystem;

  Shell_.CloseFile = Services::CloseFile;
  Shell_.CreateFile = Services::CreateFile;
  Shell_.ReadFile = Services::ReadFile;
  Shell_.WriteFile = Services::WriteFile;
  Shell_.DeleteFile = Services::DeleteFile;
  Shell_.DeleteFileByName = Services::DeleteFileByName;
  Shell_.GetFilePosition = Services::GetFilePosition;
  Shell_.SetFilePosition = Services::SetFilePosition;
  Shell_.FlushFile = Services::FlushFile;
  Shell_.MajorVersion = 2;
  Shell_.MinorVersion = 2;
}

} // namespace host
