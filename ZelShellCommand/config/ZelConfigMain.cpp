// Run sequence of one ZelConfig invocation. (Placeholder until built.)
#include "../ZelShellCommands.h"

ZEL_CONFIG_PARAMS mZelConfigParams = {0,     0,    0x00FF, 0x00FF, 0x00FF, nullptr, 0, {FALSE, nullptr, 0},
                                      FALSE, FALSE};
EFI_KEY_DATA mZelKeyData;

EFI_STATUS ZelConfigMain(UINTN Argc, CHAR16 **Argv) {
  (void)Argc;
  (void)Argv;
  return EFI_SUCCESS;
}
BOOLEAN ZelAskStopOrContinue(VOID) {
  return TRUE;
}
VOID ZelReportStoppedByUser(UINT32 Option) {
  (void)Option;
}
EFI_KEY_DATA *ZelReadKeyWithCountdown(VOID) {
  return &mZelKeyData;
}
