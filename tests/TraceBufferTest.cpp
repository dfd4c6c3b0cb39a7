// The AArch64 trace buffer: a fake boot-services table with fake PCI devices
// whose memory BAR is a byte array, bounds-checked as the firmware's PCI I/O
// protocol does. The counts in the BAR are the host's and are not trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PciIo.h"
#include "platform/Platform.h"

namespace {

constexpr UINT32 kTraceBufferId = 0x11101AF4;
constexpr size_t kHeader = 16;

struct FakeDevice {
  EFI_PCI_IO_PROTOCOL Protocol;
  UINT32 Id;
  std::vector<UINT8> Bar;
  UINT64 Attributes = 0;
  int AttributeCalls = 0;
};

FakeDevice *DeviceOf(EFI_PCI_IO_PROTOCOL *This) {
  return reinterpret_cast<FakeDevice *>(This);
}

EFI_STATUS FakeMem(FakeDevice *Device, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                   UINTN Count, VOID *Buffer, bool Write) {
  UINT64 Bytes = Count << Width;
  if (BarIndex != 2 || Offset > Device->Bar.size() || Bytes > Device->Bar.size() - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  if (Write) {
    memcpy(Device->Bar.data() + Offset, Buffer, Bytes);
  } else {
    memcpy(Buffer, Device->Bar.data() + Offset, Bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                          UINT64 Offset, UINTN Count, VOID *Buffer) {
  return FakeMem(DeviceOf(This), Width, BarIndex, Offset, Count, Buffer, false);
}

EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                           UINT64 Offset, UINTN Count, VOID *Buffer) {
  return FakeMem(DeviceOf(This), Width, BarIndex, Offset, Count, Buffer, true);
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                             UINTN Count, VOID *Buffer) {
  if (Width != EfiPciIoWidthUint32 || Offset != 0 || Count != 1) {
    return EFI_UNSUPPORTED;
  }
  memcpy(Buffer, &DeviceOf(This)->Id, sizeof(UINT32));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Value, UINT64 *Result) {
  FakeDevice *Device = DeviceOf(This);
  Device->AttributeCalls++;
  if (Operation == EfiPciIoAttributeOperationGet && Result != nullptr) {
    *Result = Device->Attributes;
  } else if (Operation == EfiPciIoAttributeOperationEnable) {
    Device->Attributes |= Value;
  } else if (Operation == EfiPciIoAttributeOperationSet) {
    Device->Attributes = Value;
  } else {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

std::vector<FakeDevice *> gDevices;
int gOpenBuffers = 0;

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, CONST EFI_GUID *, VOID *, UINTN *Count,
                                     EFI_HANDLE **Buffer) {
  *Count = gDevices.size();
  *Buffer = static_cast<EFI_HANDLE *>(malloc(sizeof(EFI_HANDLE) * (gDevices.size() + 1)));
  for (size_t Index = 0; Index < gDevices.size(); Index++) {
    (*Buffer)[Index] = gDevices[Index];
  }
  gOpenBuffers++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *, VOID **Interface) {
  *Interface = &static_cast<FakeDevice *>(Handle)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  free(Buffer);
  gOpenBuffers--;
  return EFI_SUCCESS;
}

// A device with the given id and a BAR of Size bytes filled with 0xEE,
// holding the trace header when Magic is set.
FakeDevice MakeDevice(UINT32 Id, size_t Size, bool Magic, UINT32 Used, UINT32 Room) {
  FakeDevice Device{};
  Device.Protocol.Mem.Read = MemRead;
  Device.Protocol.Mem.Write = MemWrite;
  Device.Protocol.Pci.Read = ConfigRead;
  Device.Protocol.Attributes = Attributes;
  Device.Id = Id;
  Device.Bar.assign(Size, 0xEE);
  if (Magic) {
    memcpy(Device.Bar.data(), "ZELTRACE", 8);
  }
  memcpy(Device.Bar.data() + 8, &Used, 4);
  memcpy(Device.Bar.data() + 12, &Room, 4);
  return Device;
}

UINT32 UsedOf(const FakeDevice &Device) {
  UINT32 Used;
  memcpy(&Used, Device.Bar.data() + 8, 4);
  return Used;
}

std::string DataOf(const FakeDevice &Device) {
  return std::string(Device.Bar.begin() + kHeader, Device.Bar.end());
}

class TraceBufferTest : public ::testing::Test {
protected:
  void SetUp() override {
    Saved_ = gBS;
    memset(&Services_, 0, sizeof(Services_));
    Services_.LocateHandleBuffer = LocateHandleBuffer;
    Services_.HandleProtocol = HandleProtocol;
    Services_.FreePool = FreePool;
    gBS = &Services_;
    gDevices.clear();
    gOpenBuffers = 0;
    ZelTraceBufferForget();
  }
  void TearDown() override {
    EXPECT_EQ(gOpenBuffers, 0) << "handle buffer not freed";
    gBS = Saved_;
    gDevices.clear();
    ZelTraceBufferForget();
  }
  static void Write(const std::string &Text) { ZelTraceBufferWrite(Text.data(), Text.size()); }

  EFI_BOOT_SERVICES Services_;
  EFI_BOOT_SERVICES *Saved_ = nullptr;
};

TEST_F(TraceBufferTest, AppendsLinesToTheBufferAmongOtherDevices) {
  FakeDevice Disk = MakeDevice(0x10011AF4, 64, true, 0, 48);
  FakeDevice Trace = MakeDevice(kTraceBufferId, kHeader + 12, true, 0, 12);
  gDevices = {&Disk, &Trace};
  Write("ab\n");
  Write("cd\n");
  EXPECT_EQ(UsedOf(Trace), 6u);
  EXPECT_EQ(DataOf(Trace), "ab\ncd\n\xEE\xEE\xEE\xEE\xEE\xEE");
  EXPECT_EQ(Trace.Attributes, EFI_PCI_IO_ATTRIBUTE_MEMORY);
  // Another device is never touched, even if its memory happens to read
  // like a trace buffer.
  EXPECT_EQ(Disk.AttributeCalls, 0);
  EXPECT_EQ(DataOf(Disk), std::string(48, '\xEE'));
}

// The host's counts decide nothing outside the room it gave: a line that
// does not fit is cut, the next is dropped, and counts that claim more
// than the room, or would carry an offset past 4 GiB, write nothing.
TEST_F(TraceBufferTest, NeverWritesPastTheRoom) {
  struct Case {
    const char *Name;
    UINT32 Used;
    UINT32 Room;
    UINT32 UsedAfter;
    std::string DataAfter;
  };
  const Case Cases[] = {
      {"line cut at the room", 0, 4, 4, std::string("abcd") + std::string(12, '\xEE')},
      {"room already full", 4, 4, 4, std::string(16, '\xEE')},
      {"used beyond the room", 9, 4, 9, std::string(16, '\xEE')},
      // 16 + 0xFFFFFFF8 wraps to 8 in 32 bits: that would overwrite the counts.
      {"offset wraps in 32 bits", 0xFFFFFFF8u, 0xFFFFFFFFu, 0xFFFFFFF8u, std::string(16, '\xEE')},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ZelTraceBufferForget();
    FakeDevice Trace = MakeDevice(kTraceBufferId, kHeader + 16, true, C.Used, C.Room);
    gDevices = {&Trace};
    Write("abcdef");
    Write("gh");
    EXPECT_EQ(UsedOf(Trace), C.UsedAfter);
    EXPECT_EQ(DataOf(Trace), C.DataAfter);
    EXPECT_EQ(std::string(Trace.Bar.begin(), Trace.Bar.begin() + 8), "ZELTRACE");
  }
}

TEST_F(TraceBufferTest, LeavesADeviceWithoutTheSignatureAsItWas) {
  FakeDevice Shared = MakeDevice(kTraceBufferId, kHeader + 16, false, 0, 16);
  Shared.Attributes = 0x0400; // bus master only: its memory decoding was off
  const std::vector<UINT8> Before = Shared.Bar;
  gDevices = {&Shared};
  Write("ab\n");
  Write("cd\n");
  EXPECT_EQ(Shared.Bar, Before);
  EXPECT_EQ(Shared.Attributes, 0x0400u);
  EXPECT_EQ(Shared.AttributeCalls, 3) << "looked at once: get, enable, put back";
}

TEST_F(TraceBufferTest, WithoutBootServicesOrDevicesWritesNothing) {
  gBS = nullptr;
  Write("ab\n");
  gBS = &Services_;
  FakeDevice Trace = MakeDevice(kTraceBufferId, kHeader + 4, true, 0, 4);
  gDevices = {};
  ZelTraceBufferForget();
  Write("ab\n");
  gDevices = {&Trace};
  Write("cd\n"); // the search is made once, at the first write
  EXPECT_EQ(UsedOf(Trace), 0u);
}

} // namespace
