// The profiles compiled into ZelPlatform.efi: host/sim/profiles/*.profile
// and zel-shell's default, read at build time by zel-platform-profiles into
// ZelPlatformProfiles.inc.
#pragma once

#include "../ZelPlatformRules.h"

struct ZEL_PLATFORM_PROFILE {
  CONST CHAR8 *Name;
  ZEL_PLATFORM_STATE State;
};

extern CONST ZEL_PLATFORM_PROFILE gZelPlatformProfiles[];
extern CONST UINTN gZelPlatformProfileCount;
