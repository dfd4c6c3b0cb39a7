// The emulated platform behaves as the firmware does where the driver relies on it.
#include <gtest/gtest.h>

#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"
#include "Harness.h"
#include "Transcripts.h"

TEST(EmuPlatform, VariableStoreReportsNotFoundAndNeededSize) {
  host::Platform Plat;
  EFI_RUNTIME_SERVICES *Rt = Plat.SystemTable()->RuntimeServices;
  CHAR16 Name[] = u"OobVbhTpmData";
  UINT8 Buffer[4] = {};
  UINTN Size = sizeof(Buffer);
  // The null attributes pointer is allowed here: a caller that does not want the attributes may
  // leave them out.
  EXPECT_EQ(EFI_NOT_FOUND, Rt->GetVariable(Name, &gOobVbhTpmDataGuid, nullptr, &Size, Buffer));
  UINT8 Data[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(EFI_SUCCESS, Rt->SetVariable(Name, &gOobVbhTpmDataGuid, 7, sizeof(Data), Data));
  // GetVariable uses the size both ways: it takes the room available, 4, and hands back the size
  // needed, 6. It must be set again before each call.
  Size = sizeof(Buffer);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Rt->GetVariable(Name, &gOobVbhTpmDataGuid, nullptr, &Size, Buffer));
  EXPECT_EQ(6u, Size);
}

TEST(EmuPlatform, PoolAccountingRecordsZeroedFrees) {
  host::Platform Plat;
  EFI_BOOT_SERVICES *Bs = Plat.SystemTable()->BootServices;
  VOID *A = nullptr;
  VOID *B = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &A));
  ASSERT_EQ(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &B));
  // Only A is cleared. B keeps whatever the pool handed out, and the test counts on that not being
  // all zero.
  FillBytes(A, 8, 0);
  EXPECT_EQ(EFI_SUCCESS, Bs->FreePool(A));
  EXPECT_EQ(EFI_SUCCESS, Bs->FreePool(B));
  // A second free of the same block is refused and counted as unknown, and it adds no entry to the
  // freed blocks.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Bs->FreePool(B));
  ASSERT_EQ(2u, Plat.FreedBlocks().size());
  EXPECT_TRUE(Plat.FreedBlocks()[0].WasZero);
  EXPECT_FALSE(Plat.FreedBlocks()[1].WasZero);
  EXPECT_EQ(1u, Plat.UnknownFrees());
}

// The zero check reads a word at a time between unaligned ends: a single
// set byte anywhere inside the range must be seen, and one just outside it
// must not.
TEST(EmuPlatform, ZeroCheckSeesEveryByteOfTheRangeOnly) {
  // Aligned to 8, so Start is the distance from a word boundary. The longest range ends at 7 + 31
  // = 38, which leaves bytes behind it to test as outside.
  alignas(8) uint8_t Bytes[48] = {};
  for (size_t Start = 0; Start < 8; Start++) {
    for (size_t Size : {0u, 1u, 7u, 8u, 9u, 17u, 31u}) {
      EXPECT_TRUE(host::AllZero(Bytes + Start, Size));
      for (size_t At = 0; At < sizeof(Bytes); At++) {
        Bytes[At] = 0x40;
        // For size 0 no position is inside, so the empty range must count as zero whatever
        // surrounds it.
        const bool Inside = At >= Start && At < Start + Size;
        ASSERT_EQ(!Inside, host::AllZero(Bytes + Start, Size))
            << "start " << Start << ", size " << Size << ", set byte " << At;
        Bytes[At] = 0;
      }
    }
  }
}

TEST(EmuPlatform, FaultInjectionHitsTheNthCall) {
  host::Platform Plat;
  std::string Error;
  auto F = host::ParseFault("AllocatePool#2=NULL", &Error);
  ASSERT_TRUE(F.has_value()) << Error;
  Plat.AddFault(*F);
  EFI_BOOT_SERVICES *Bs = Plat.SystemTable()->BootServices;
  VOID *A = nullptr;
  // Starts as a non-null value, so a null afterwards proves that the faulted call wrote the
  // pointer while still reporting success.
  VOID *B = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &A));
  EXPECT_EQ(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 8, &B));
  EXPECT_NE(nullptr, A);
  EXPECT_EQ(nullptr, B);
  EXPECT_EQ(2u, Plat.CallCount(host::Service::AllocatePool));
  Bs->FreePool(A);
}

TEST(EmuPlatform, ShellFindsBothCommandsAndZelShellListsThem) {
  zeltest::Harness H;
  auto Outcome = H.Run("ZelShell");
  EXPECT_FALSE(Outcome.Reset);
  EXPECT_EQ(0u, Outcome.Status);
  EXPECT_EQ(zeltest::Crlf(zeltest::kZelShellOutput), H.Console());
}

TEST(EmuPlatform, KeyInputCanBeRemovedAndRestored) {
  host::Platform Plat;
  EFI_BOOT_SERVICES *Bs = Plat.SystemTable()->BootServices;
  VOID *Found = nullptr;
  Plat.SetKeyInputPresent(false);
  // Removal makes the lookup itself fail, which is how a run finds out that there is no key input.
  EXPECT_EQ(EFI_NOT_FOUND, Bs->LocateProtocol(&gEfiSimpleTextInputExProtocolGuid, nullptr, &Found));
  Plat.SetKeyInputPresent(true);
  EXPECT_EQ(EFI_SUCCESS, Bs->LocateProtocol(&gEfiSimpleTextInputExProtocolGuid, nullptr, &Found));
  EXPECT_EQ(Plat.TextInputEx(), Found);
}
