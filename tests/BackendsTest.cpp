// The host platform's back ends: each one stands in for its kind of device
// without the driver noticing.
#include <gtest/gtest.h>

#include <memory>

#include "ZelShellCommands.h"
#include "backends/MemoryFiles.h"
#include "platform/HostPlatform.h"
#include "Harness.h"

namespace {

// The log file of a run lands in memory byte for byte as it lands on disk,
// and the platform's open-file check and the shell's delete-then-create
// sequence work on it the same way (a second run replaces the first log).
TEST(Backends, MemoryFilesHoldTheSameLogAsADrive) {
  zeltest::Harness H;
  H.Run("ZelConfig -s");
  std::vector<std::string> OnDisk = H.Files();
  ASSERT_EQ(1u, OnDisk.size());
  std::string Expected = *H.ReadFile(OnDisk[0]);

  H.Plat.UseFiles(std::make_unique<emu::MemoryFiles>());
  auto &Memory = static_cast<emu::MemoryFiles &>(H.Plat.Files());
  H.Run("ZelConfig -s -a");
  H.Run("ZelConfig -s");
  ASSERT_EQ(2u, Memory.Files().size());
  const std::vector<uint8_t> &Log = Memory.Files().at(OnDisk[0]);
  EXPECT_EQ(Expected, std::string(Log.begin(), Log.end()));
  EXPECT_EQ(0u, H.Plat.OpenFileCount());
}

} // namespace
