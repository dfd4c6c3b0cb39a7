// The table of compiled-in profiles; the first is the default.
#include "ZelPlatformProfiles.h"

CONST ZEL_PLATFORM_PROFILE gZelPlatformProfiles[] = {
#include "ZelPlatformProfiles.inc"
};
CONST UINTN gZelPlatformProfileCount = sizeof(gZelPlatformProfiles) / sizeof(gZelPlatformProfiles[0]);
