// The simulated platform firmware on block bytes: the answers it stores for
// each kind of request, the status codes of invalid and unsupported ones,
// the state it keeps, and the shipped profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "ShellRun.h"
#include "Transcripts.h"
#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"
#include "sim/SimFirmware.h"
#include "sim/SimProfile.h"
#include "zel-shell/ZelShellRun.h"

namespace {

using zeltest::Crlf;
using zeltest::Hex;

// Found from the path of this source file, not from the working directory:
// /src/tests/SimFirmwareTest.cpp gives /src/host/sim/profiles/. The final slash is needed, since
// Load and Zel append the profile name directly.
const std::string kProfileDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/host/sim/profiles/";

// The byte sum modulo 256. Request uses it to make the checksum, and the tests use it to verify
// answers: a block with a correct checksum sums to 0.
uint8_t Sum8(const std::vector<uint8_t> &B) {
  unsigned Sum = 0;
  for (uint8_t Byte : B) {
    Sum += Byte;
  }
  return static_cast<uint8_t>(Sum);
}

// A request as forming writes it: header, the record bytes behind it, checksum.
std::vector<uint8_t> Request(uint8_t Task, const std::vector<uint8_t> &Record = {}) {
  // Bytes 4, 9 and 10 are placeholders for length, checksum and task. The checksum byte has to be
  // zero while the sum is taken, or it would count itself.
  std::vector<uint8_t> B = Hex("24 4F 58 50 00 00 20 00 02 00 00 FF");
  B.resize(32, 0);
  B.insert(B.end(), Record.begin(), Record.end());
  // Only the low byte of Total Length is written and byte 5 stays zero, so the whole block must be
  // shorter than 256 bytes. A bare header gives 0x20, a five-byte record 0x25.
  B[4] = static_cast<uint8_t>(B.size());
  B[10] = Task;
  // Has to come last, because it covers the length, the task and the record. For task 0x03 without
  // a record the other bytes add up to 0x25F. The low byte is 0x5F, and 0x100 - 0x5F gives the
  // checksum 0xA1.
  B[9] = static_cast<uint8_t>(0x100 - Sum8(B));
  return B;
}

// The name default goes to the loader as it is and selects the embedded text; other names become a
// file in kProfileDir. If loading fails, the test is marked failed with the loader's message and
// goes on with a default-constructed profile.
zelsim::Profile Load(const std::string &Name) {
  std::string Error;
  auto P = zelsim::LoadProfile(Name == "default" ? Name : kProfileDir + Name + ".profile", &Error);
  EXPECT_TRUE(P.has_value()) << Error;
  return P.value_or(zelsim::Profile{});
}

// The Attribute lies at offset 3 of the record at 0x20, so at bytes 35 and 36, low byte first: 01
// C0 gives 0xC001. The block must have at least 37 bytes.
uint16_t AttributeOf(const std::vector<uint8_t> &B) {
  return static_cast<uint16_t>(B[35] | B[36] << 8);
}

TEST(SimFirmware, PerformedTpmTaskBlockIsExact) {
  zelsim::Profile S = Load("default");
  std::vector<uint8_t> Block = Request(0x03);
  // Checks the Request helper itself before the firmware sees the block, with the checksum 0xA1
  // worked out by hand. If this is wrong, the answers below prove nothing, hence ASSERT.
  ASSERT_EQ(Hex("24 4F 58 50 20 00 20 00 02 A1 03 FF"),
            std::vector<uint8_t>(Block.begin(), Block.begin() + 12));
  // Both arguments are changed: the answer overwrites the request in Block, and the profile takes
  // the new state. The answer has the signature bytes in reverse order and the task with its top
  // bit set, 0x03 becoming 0x83.
  zelsim::Answer A = zelsim::PerformRequest(S, Block);
  EXPECT_TRUE(A.Performed);
  EXPECT_EQ(0x03, A.Task);
  EXPECT_EQ(0x00, A.Status);
  // Enable VBH/dTPM: dTPM takes over from fTPM in Feature Enabled (0x9005 -> 0x9003).
  EXPECT_EQ(Hex("50 58 4F 24 20 00 20 00 02 87 83 00 00 00 07 F8 03 90 00 00 00 00 02 01 04 00 "
                "00 00 00 00 00 00"),
            Block);
  // The change must stay in the profile and not only show in the answer: 0x9005 without the fTPM
  // bit 0x0004 and with the dTPM bit 0x0002 is 0x9003.
  EXPECT_EQ(0x9003, S.FeatureEnabled);
}

TEST(SimFirmware, DiscoveryAnswerCarriesTheProfile) {
  // 68 bytes in all, the 0x44 of Total Length: 32 of header and a record of 36, whose own length
  // field says 0x24.
  std::vector<uint8_t> Block = zelsim::DiscoveryAnswer(Load("default"));
  EXPECT_EQ(
      Hex("50 58 4F 24 44 00 20 00 02 0B 81 00 00 00 07 F8 05 90 00 00 00 00 02 01 04 00 00 00 00 00 "
          "00 00 "
          "02 24 00 00 E8 7E F8 83 06 00 00 00 00 00 00 00 00 00 00 00 00 3F 00 06 06 40 81 00 00 00 00 "
          "3F 00 00 00 00"),
      Block);
  // A discovery request gets the same record; the v1 platform without fTPM
  // answers with its own bitmap, figures and TPM 1.2.
  zelsim::Profile V1 = Load("no-ftpm-v1");
  // The request already carries a record of the full 36 bytes, so the answer fits in the same
  // place and the block keeps its size.
  std::vector<uint8_t> Asked =
      Request(0x01, Hex("02 24 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  zelsim::Answer A = zelsim::PerformRequest(V1, Asked);
  EXPECT_EQ(0x00, A.Status);
  // The answer to a request and the block built directly from the profile must be equal byte for
  // byte. The literal that follows then pins both of them for this platform.
  EXPECT_EQ(zelsim::DiscoveryAnswer(V1), Asked);
  EXPECT_EQ(
      Hex("50 58 4F 24 44 00 20 00 02 14 81 00 00 00 03 E8 03 80 00 00 00 00 01 00 00 00 00 00 00 00 "
          "00 00 "
          "02 24 00 00 E8 7E 80 81 06 00 00 00 00 00 00 00 00 00 00 00 00 0F 00 04 04 00 C2 00 00 00 00 "
          "0F 00 00 00 00"),
      Asked);
}

// One request and the answer it must get. Status is checked twice, in the returned Answer and in
// byte 11 of the block.
struct Case {
  const char *Name;
  // Changes the freshly loaded default profile before the request is made, or replaces it
  // altogether as V1 does.
  std::function<void(zelsim::Profile &)> Setup;
  std::vector<uint8_t> Block;
  uint8_t Status;
  uint16_t Attribute; // of the record at 0x20; 0 when the answer has none
};

// Requests as forming writes them, answered against the default platform
// (or the profile Setup makes of it), and the codes the firmware stores.
TEST(SimFirmware, StatusCodesOfEachRequestKind) {
  auto Default = [](zelsim::Profile &) {};
  auto V1 = [](zelsim::Profile &P) { P = Load("no-ftpm-v1"); };
  auto Provisioned = [](zelsim::Profile &P) { P.KrmProvisioned = true; };
  // QRN enabled with 5 key ID bits is the state needed for the disable case and for the case that
  // asks for the 5 bits already set.
  auto QrnOn = [](zelsim::Profile &P) {
    P.FeatureEnabled |= ZEL_FEATURE_QRN;
    P.QrnKeyIdBits = 5;
  };
  // Identifier 06, length 0x0005 and Attribute 0x8001, low bytes first. In the Attribute 0x8000 is
  // the valid bit and 0x0001 asks for provisioning.
  const std::vector<uint8_t> Krm = Hex("06 05 00 01 80");
  // The expected Attribute keeps the request bits and adds the result. KRM provisioning sends
  // 0x8001 and gets 0xC001 when performed, but 0xC521 when KRM is provisioned already. Records
  // refused for their length, valid bit or identifier come back with the Attribute as sent, and so
  // does the version 1 GNQ/XRGNQ record, where only header Status 0x0F tells of the refusal.
  const std::vector<Case> Cases = {
      {"feature enable status", Default, Request(0x02), 0x00, 0},
      {"task unknown to the firmware", Default, Request(0x07), 0x01, 0},
      {"fTPM task without fTPM", V1, Request(0x0B), 0x40, 0},
      {"dTPM owner clear, dTPM not enabled", Default, Request(0x04), 0x24, 0},
      {"fTPM clear on a locked TPM", [](zelsim::Profile &P) { P.TpmLocked = true; }, Request(0x0D), 0x02, 0},
      {"KRM task without its record", Default, Request(0x19), 0x05, 0},
      {"KRM record of the wrong length", Default, Request(0x19, Hex("06 06 00 01 80 00")), 0x3E, 0x8001},
      {"KRM record without its valid bit", Default, Request(0x19, Hex("06 05 00 01 00")), 0x3F, 0x0001},
      {"record chain with identifier 0x08", Default, Request(0x19, Hex("08 05 00 01 80")), 0x06, 0x8001},
      {"KRM provision", Default, Request(0x19, Krm), 0x00, 0xC001},
      {"KRM provision, already provisioned", Provisioned, Request(0x19, Krm), 0x0F, 0xC521},
      {"KRM lock, not yet provisioned", Default, Request(0x19, Hex("06 05 00 04 80")), 0x0F, 0xC424},
      {"KRM provision and lock at once", Default, Request(0x19, Hex("06 05 00 05 80")), 0x0F, 0xC225},
      {"KRM on a locked KRM", [](zelsim::Profile &P) { P.KrmProvisioned = P.KrmLocked = true; },
       Request(0x19, Hex("06 05 00 02 80")), 0x0F, 0xC722},
      {"GNQ/XRGNQ enable XRGNQ", Default, Request(0x17, Hex("04 08 00 04 80 00 00 00")), 0x00, 0x8004},
      {"GNQ/XRGNQ enable GNQ, already enabled", Default, Request(0x17, Hex("04 08 00 01 80 00 00 00")), 0x0F,
       0x8521},
      {"GNQ/XRGNQ version 1: no status codes", V1, Request(0x17, Hex("04 08 00 01 80 00 00 00")), 0x0F,
       0x8001},
      {"QRN set key ID bits, QRN not enabled", Default, Request(0x1A, Hex("07 06 00 10 80 05")), 0x0F,
       0xC630},
      {"QRN set key ID bits and enable", Default, Request(0x1A, Hex("07 06 00 11 80 05")), 0x00, 0xC011},
      {"QRN key ID bits above the maximum", Default, Request(0x1A, Hex("07 06 00 11 80 09")), 0x0F, 0xC531},
      {"QRN key ID bits unchanged", QrnOn, Request(0x1A, Hex("07 06 00 10 80 05")), 0x0F, 0xCA30},
      {"QRN disable", QrnOn, Request(0x1A, Hex("07 06 00 02 80 00")), 0x00, 0xC002},
      {"QRN disable, already disabled", Default, Request(0x1A, Hex("07 06 00 02 80 00")), 0x0F, 0xC922},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Loaded anew for each case, because a performed task changes the profile. With a shared one,
    // the KRM provisioning case would change the result of the KRM cases after it.
    zelsim::Profile S = Load("default");
    C.Setup(S);
    std::vector<uint8_t> Block = C.Block;
    zelsim::Answer A = zelsim::PerformRequest(S, Block);
    ASSERT_TRUE(A.Performed);
    EXPECT_EQ(C.Status, A.Status);
    // The answer is written in the space of the request. The equal size also keeps the indexed
    // reads below within both blocks.
    ASSERT_EQ(C.Block.size(), Block.size());
    EXPECT_EQ(Hex("50 58 4F 24"), std::vector<uint8_t>(Block.begin(), Block.begin() + 4));
    // The task number stays and its top bit is set to mark it as performed, so 0x19 comes back as
    // 0x99.
    EXPECT_EQ(C.Block[10] | 0x80, Block[10]);
    EXPECT_EQ(C.Status, Block[11]);
    EXPECT_EQ(0, Sum8(Block));
    // Header-only answers have no Attribute to read; for them the table holds 0, which is not
    // compared.
    if (Block.size() > 32) {
      EXPECT_EQ(C.Attribute, AttributeOf(Block));
      // Nothing but the Attribute changes in a handler record, save the
      // GNQ/XRGNQ payload.
      EXPECT_EQ(C.Block[32], Block[32]);
      EXPECT_EQ(C.Block[33], Block[33]);
      // For a QRN record the key ID bits behind the Attribute must come back as sent, even when
      // they were refused: the 9 of the case above the maximum stays 9.
      if (C.Block[32] == 0x07) {
        EXPECT_EQ(C.Block[37], Block[37]);
      }
    }
  }
}

TEST(SimFirmware, HandlerTasksChangeTheState) {
  // One profile serves the whole test, so each request builds on the state left by the one before.
  zelsim::Profile S = Load("default");
  // Attribute 0x8005 asks for GNQ with 0x0001 and XRGNQ with 0x0004. GNQ alone is refused as
  // already enabled in the table above, but together with a feature that is still off the request
  // succeeds.
  std::vector<uint8_t> Gnq = Request(0x17, Hex("04 08 00 05 80 00 00 00"));
  EXPECT_EQ(0x00, zelsim::PerformRequest(S, Gnq).Status);
  // Enable both: GNQ already was, XRGNQ now is; the payload holds the key figures.
  EXPECT_EQ(Hex("04 08 00 05 80 3F 00 06"), std::vector<uint8_t>(Gnq.begin() + 32, Gnq.end()));
  // XRGNQ is asked for again by itself, so the result does not hang on how Enabled treats a mask
  // of two bits.
  EXPECT_TRUE(S.Enabled(ZEL_FEATURE_GNQ | ZEL_FEATURE_XRGNQ) && S.Enabled(ZEL_FEATURE_XRGNQ));

  // Provisioning has to come first, since a lock on an unprovisioned KRM is refused with 0x0F. The
  // request is built anew for the lock because the first call has replaced the bytes in Krm with
  // its answer.
  std::vector<uint8_t> Krm = Request(0x19, Hex("06 05 00 01 80"));
  zelsim::PerformRequest(S, Krm);
  Krm = Request(0x19, Hex("06 05 00 04 80"));
  EXPECT_EQ(0x00, zelsim::PerformRequest(S, Krm).Status);
  // Byte 17 of the answer, checked next, is the high byte of Feature Enabled: 0x90 at the start,
  // 0x40 more for XRGNQ and 0x20 more for KRM make 0xF0.
  EXPECT_TRUE(S.KrmProvisioned && S.KrmLocked);
  // The header reports KRM enabled once provisioned.
  EXPECT_EQ(0xF0, Krm[17]);

  // Attribute 0x8011 combines enabling QRN, 0x0001, with setting the number of key ID bits,
  // 0x0010; the byte behind it is that number, 5. Setting the bits alone is refused while QRN is
  // off.
  std::vector<uint8_t> Qrn = Request(0x1A, Hex("07 06 00 11 80 05"));
  zelsim::PerformRequest(S, Qrn);
  EXPECT_EQ(5, S.QrnKeyIdBits);
  // The number of keys follows from the key ID bits: 5 bits give 2^5 - 1 = 31 keys, 0x001F.
  EXPECT_EQ(0x001F, S.QrnKeysAvailable());
  // A discovery block built now has to show the changed state. The KRM State at record offset 0x19
  // reads 0x8170, where the untouched default platform has 0x8140.
  std::vector<uint8_t> Discovery = zelsim::DiscoveryAnswer(S);
  EXPECT_EQ(Hex("70 81"),
            std::vector<uint8_t>(Discovery.begin() + 0x20 + 0x19, Discovery.begin() + 0x20 + 0x1B));
  // From record offset 0x21 to the end: the 5 key ID bits, then the 0x001F available keys with the
  // low byte first.
  EXPECT_EQ(Hex("05 1F 00"), std::vector<uint8_t>(Discovery.begin() + 0x20 + 0x21, Discovery.end()));
}

TEST(SimFirmware, BlocksThatAreNoPendingRequestStayUntouched) {
  // Three reasons to leave a block alone: it is an answer already, its signature is a different
  // one, or it is only 12 bytes long and so too short for a header.
  zelsim::Profile S = Load("default");
  std::vector<uint8_t> Performed = zelsim::DiscoveryAnswer(S);
  std::vector<uint8_t> OtherSignature = Request(0x03);
  OtherSignature[0] = 0x25;
  std::vector<uint8_t> Short = Hex("24 4F 58 50 20 00 20 00 02 A1 03 FF");
  for (const auto &Original : {Performed, OtherSignature, Short}) {
    // The firmware works on a copy, so that Original keeps the bytes to compare with.
    std::vector<uint8_t> Block = Original;
    EXPECT_FALSE(zelsim::PerformRequest(S, Block).Performed);
    EXPECT_EQ(Original, Block);
  }
}

TEST(SimFirmware, UntrustworthyHeaderGetsAHeaderOnlyUnknownError) {
  zelsim::Profile S = Load("default");
  // Each block has a single defect. In this one a reserved byte is changed after the checksum was
  // made, so the sum is off by one.
  std::vector<uint8_t> BadSum = Request(0x19, Hex("06 05 00 01 80"));
  BadSum[12] = 0x01;
  std::vector<uint8_t> TooLong = Request(0x19, Hex("06 05 00 01 80"));
  // The header claims 38 bytes while the block has 37. The length went up by one, so the checksum
  // goes down by one and the block still sums to 0. Without that the bad checksum would be the
  // cause of the error and the length would go untested.
  TooLong[4] = 0x26;
  TooLong[9] = static_cast<uint8_t>(TooLong[9] - 1);
  std::vector<uint8_t> Version3 = Request(0x02);
  // Version 3 in place of 2, with the checksum lowered by one for the same reason as above.
  Version3[8] = 0x03;
  Version3[9] = static_cast<uint8_t>(Version3[9] - 1);
  for (auto Block : {BadSum, TooLong, Version3}) {
    zelsim::Answer A = zelsim::PerformRequest(S, Block);
    EXPECT_TRUE(A.Performed);
    EXPECT_EQ(0xFF, A.Status);
    // The record is dropped: the blocks of 37 bytes shrink to the bare header, and Total Length
    // says 0x20. The answer still has to carry a correct checksum of its own.
    ASSERT_EQ(32u, Block.size());
    EXPECT_EQ(Hex("50 58 4F 24 20 00 20 00 02"), std::vector<uint8_t>(Block.begin(), Block.begin() + 9));
    EXPECT_EQ(0, Sum8(Block));
  }
  // Nothing was provisioned on the strength of a block that failed its checks.
  EXPECT_FALSE(S.KrmProvisioned);
  // Bytes behind Total Length are not part of the block and are not stored.
  std::vector<uint8_t> Trailing = Request(0x02);
  // Appended after length and checksum were made, so the header says 32 while the block has 33
  // bytes. Unlike a length that is too large, this is accepted and the block is cut to the stated
  // length.
  Trailing.push_back(0xEE);
  zelsim::PerformRequest(S, Trailing);
  EXPECT_EQ(32u, Trailing.size());
}

TEST(SimFirmware, PowerOnCreatesTheVariableAndKeepsTheState) {
  host::Platform Plat;
  // The firmware object is built from a profile, while the variable lives in Plat. Later firmware
  // objects work on the same Plat, which makes them later power-ons of this machine.
  zelsim::Firmware Fw(Load("default"));
  Fw.PowerOn(Plat);
  auto Var = Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
  ASSERT_TRUE(Var.has_value());
  // 7 is the sum of the UEFI attributes non-volatile 1, boot service access 2 and runtime access
  // 4.
  EXPECT_EQ(7u, Var->Attributes);
  EXPECT_EQ(zelsim::DiscoveryAnswer(Load("default")), Var->Data);

  // A pending request is performed at the reset; the state it leaves is
  // what the next power-on of the same profile starts from.
  Plat.PutVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid, 7, Request(0x19, Hex("06 05 00 01 80")));
  // The reset performs the request and describes it in one line, the same text that zel-shell
  // shows in its reset message. An empty string means that there was nothing to perform.
  EXPECT_EQ("simulated firmware performed task 0x19, Status 0x00", Fw.OnReset(Plat));
  EXPECT_EQ(0xC001, AttributeOf(Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid)->Data));
  EXPECT_EQ("", Fw.OnReset(Plat)); // already performed
  // Built from an unchanged profile, so the provisioned state can reach it only through what the
  // first firmware left in Plat.
  zelsim::Firmware Again(Load("default"));
  Again.PowerOn(Plat);
  EXPECT_TRUE(Again.State().KrmProvisioned);
  // Power-on must not put a new discovery block over an answer that is already there, or the
  // result of the task would be lost before anyone could read it.
  EXPECT_EQ(0xC001, AttributeOf(Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid)->Data));

  // Another profile is another machine: it starts from its own state.
  zelsim::Profile Edited = Load("default");
  // One changed figure is enough for the stored state not to apply, even though Plat still holds
  // the state of the first machine.
  Edited.XrgnqMaxKeys = 0x0010;
  zelsim::Firmware Other(Edited);
  Other.PowerOn(Plat);
  EXPECT_FALSE(Other.State().KrmProvisioned);
}

TEST(SimFirmware, PlatformWithoutInBandSupportNeverAnswers) {
  host::Platform Plat;
  // Power-on creates no variable for this profile. The request is then written by hand to show
  // that a reset leaves it unanswered too, byte for byte.
  zelsim::Firmware Fw(Load("no-inband"));
  Fw.PowerOn(Plat);
  EXPECT_FALSE(Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid).has_value());
  std::vector<uint8_t> Pending = Request(0x02);
  Plat.PutVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid, 7, Pending);
  EXPECT_EQ("", Fw.OnReset(Plat));
  EXPECT_EQ(Pending, Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid)->Data);
}

TEST(SimProfile, ShippedProfilesParseAndTheDefaultIsEmbedded) {
  // Opened in binary mode so that line ends are compared as they are. The embedded text and the
  // shipped file must be equal, so a change to one has to be made in the other as well.
  std::ifstream In(kProfileDir + "default.profile", std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  EXPECT_EQ(std::string(zelsim::kDefaultProfileText), Text.str());
  for (const char *Name : {"default", "no-ftpm-v1", "no-inband"}) {
    SCOPED_TRACE(Name);
    zelsim::Profile P = Load(Name);
    std::string Error;
    // Formats a profile, parses that text and formats the result again. Equal text both times
    // shows that formatting loses nothing which parsing can restore. The word canonical is only
    // the name that the parser puts into its messages.
    auto Again = zelsim::ParseProfile(zelsim::FormatProfile(P), "canonical", &Error);
    ASSERT_TRUE(Again.has_value()) << Error;
    EXPECT_EQ(zelsim::FormatProfile(P), zelsim::FormatProfile(*Again));
  }
  // Pins the settings by which this profile differs from the default, since other tests depend on
  // them: no fTPM, no task 0x0B, version 1 and TPM 1.2.
  zelsim::Profile V1 = Load("no-ftpm-v1");
  EXPECT_FALSE(V1.Supports(ZEL_FEATURE_FTPM));
  EXPECT_FALSE(V1.TaskSupported(0x0B));
  EXPECT_EQ(1, V1.ImplMajor);
  EXPECT_FALSE(V1.Tpm20);
  EXPECT_FALSE(Load("no-inband").InBand);
}

TEST(SimProfile, MistakesNameTheLine) {
  const std::pair<const char *, const char *> Cases[] = {
      {"name = x\ncolour = blue\n", "p:2: unknown key 'colour'"},
      {"tasks = 01 80\n", "p:1: bad value '01 80' for tasks"},
      {"feature-supported = VBH TPM\n", "p:1: bad value 'VBH TPM' for feature-supported"},
      {"krm-cpld-count = 16\n", "p:1: bad value '16' for krm-cpld-count"},
      {"# comment\n\nin-band maybe\n", "p:3: expected 'key = value'"},
      {"implementation-version = 2\n", "p:1: bad value '2' for implementation-version"},
  };
  for (const auto &C : Cases) {
    std::string Error;
    EXPECT_FALSE(zelsim::ParseProfile(C.first, "p", &Error).has_value());
    EXPECT_EQ(C.second, Error);
  }
}

// --- Round trips through zel-shell: request, reset, answer, decoded -----------

using zeltest::kBanner;

using zeltest::kSize;

// The whole console of "ZelConfig -s" reading a block of Size bytes
// ("0x00000025"), with Analysis the trace between the analysis's own lines.
std::string StatusRun(const std::string &Size, const std::string &Analysis) {
  // Size is the eight-digit form and appears three times. Analysis must consist of whole lines
  // with plain newlines, since Crlf is applied here to the complete text. The log name comes from
  // the option and the fixed clock of the fixture: 2020-12-10T15:30:45 gives 20201210-153045.
  return Crlf("INFO: Log Filename -> ZelConfig-s-20201210-153045.Log\n" + kBanner + kSize +
              "INFO: Read ZEL NV Storage and Analyze ZEL Task Status {\n"
              "INFO: Read ZEL Data from EFI Variable {\n"
              "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
              "      EFI Variable Read Success: ZEL Data Size = " +
              Size +
              " bytes\n"
              "INFO: Read ZEL Data from EFI Variable } Success, Data Size " +
              Size +
              " bytes\n"
              "      Analyze EFI Storage data ->\n"
              "INFO: Analyze ZEL Data {\n"
              "      ZEL Data, Size " +
              Size + " bytes\n" + Analysis +
              "INFO: Analyze ZEL Data } Success\n"
              "INFO: Read ZEL NV Storage and Analyze ZEL Task Status } Success\n"
              "\n"
              "INFO: Log File -> ZelConfig-s-20201210-153045.Log\n");
}

// What a platform reports in every performed header.
struct Platform {
  // A bit mask, tested against each feature in PerformedHeader. The other members are the texts as
  // they are printed.
  uint16_t Supported;
  std::string Major;
  std::string Minor;
  std::string TpmUsage;
  std::string TpmVersion;
};
// 0xF807 has the bits of all eight features listed in PerformedHeader. 0xE803, for the platform
// below, lacks fTPM 0x0004 and BQA 0x1000.
const Platform kEveryFeature = {0xF807, "0x02", "0x01", "0x0004", "TPM2.0"};
const Platform kNoFtpmV1 = {0xE803, "0x01", "0x00", "0x0000", "TPM1.2"};

// The longest result for a 16-bit value has six characters and the terminator, which fits the
// buffer. Larger values would be cut off at its end.
std::string Hex4(unsigned Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%04X", Value);
  return Text;
}

// The header validation of a performed block.
std::string PerformedHeader(const Platform &P, const std::string &TotalLength, const std::string &Checksum,
                            const std::string &Task, const std::string &Status, uint16_t Enabled) {
  // The order is that of the printed lines, from the lowest bit to the highest, and the blanks
  // align the colons. Both are part of the compared text.
  const std::pair<const char *, uint16_t> Features[] = {
      {"                        VBH: ", 0x0001}, {"                       dTPM: ", 0x0002},
      {"                       fTPM: ", 0x0004}, {"                        QRN: ", 0x0800},
      {"                        BQA: ", 0x1000}, {"                        KRM: ", 0x2000},
      {"                      XRGNQ: ", 0x4000}, {"                        GNQ: ", 0x8000}};
  std::string Lines;
  for (const auto &F : Features) {
    // Supported and enabled are printed independently of each other. With Supported 0xE803 and
    // Enabled 0x8003, the fTPM line reads Not Supported, Not Enabled and the GNQ line Supported,
    // Enabled.
    Lines += std::string(F.first) + ((P.Supported & F.second) != 0 ? "Supported" : "Not Supported") +
             ((Enabled & F.second) != 0 ? ", Enabled\n" : ", Not Enabled\n");
  }
  // Takes the performed bit off to get the task number: 0x83 gives 0x03, 0x99 gives 0x19.
  unsigned TaskNumber = std::stoul(Task, nullptr, 16) & 0x7F;
  char Number[8];
  std::snprintf(Number, sizeof(Number), "0x%02X", TaskNumber);
  // The checksum comes from the caller and is not computed here, so each test pins the very byte
  // that the firmware must store. Status includes the explanation printed behind the number.
  return "INFO: Validate ZEL Header {\n"
         "      ZEL Header, Size 0x00000020 bytes\n"
         "      Offset 0x00-0x03, Signature: 0x244F5850, Valid\n"
         "      Offset 0x04-0x05, Total Length: " +
         TotalLength +
         " bytes, Valid\n"
         "      Offset 0x06-0x07, Header Length: 0x0020 bytes, Valid\n"
         "      Offset      0x08, Version: 0x02, Valid\n"
         "      Offset      0x09, Checksum: " +
         Checksum +
         ", Valid\n"
         "      Offset      0x0A, Task: " +
         Task + ", Task# " + Number +
         ", Valid, Task performed\n"
         "      Offset      0x0B, Status: " +
         Status +
         "\n"
         "      Offset 0x0C-0x0D, Reserved: 0x0000\n"
         "      Offset 0x0E-0x0F, Feature Supported: " +
         Hex4(P.Supported) +
         "\n"
         "      Offset 0x10-0x11, Feature   Enabled: " +
         Hex4(Enabled) + "\n" + Lines +
         "      Offset 0x12-0x15, State: 0x00000000\n"
         "      Offset      0x16, Implementation Major Version: " +
         P.Major +
         "\n"
         "      Offset      0x17, Implementation Minor Version: " +
         P.Minor +
         "\n"
         "      Offset 0x18-0x19, TPM Usage: " +
         P.TpmUsage +
         "\n"
         "                                   TPM Version? " +
         P.TpmVersion +
         "\n"
         "      Offset 0x1A-0x1F, Reserved: 0x000000000000\n"
         "INFO: Validate ZEL Header } Success\n";
}

// The chain of one record of Identifier Id ("0x06") and Length ("0x0005"),
// its lookup and Decoder, the decoder's own trace.
std::string OneRecord(const std::string &Id, const std::string &Length, const std::string &Decoder) {
  // Number 0x00 is the only entry, so this fits blocks with exactly one record; a longer chain
  // would print a line for each. Decoder must be whole lines, with the opening and closing line of
  // the decoder included.
  return "INFO: Validate all additional information beyond ZEL Header {\n"
         "      Additional Info# 0x00: ID " +
         Id + ", Length " + Length +
         " bytes\n"
         "INFO: Validate all additional information beyond ZEL Header } Success\n"
         "INFO: Locate Additional Information { ID " +
         Id +
         "\n"
         "INFO: Locate Additional Information } Success, Found\n"
         "INFO: Validate/Analyze Task Additional Information { ID " +
         Id + "\n" + Decoder + "INFO: Validate/Analyze Task Additional Information } Success\n";
}

// Shared by the KRM round trip and the quick start, which both end with the same block. Attribute
// 0xC001 is the request's 0x8001 with the bit 0x4000 added by the firmware.
const std::string kKrmProvisioned = "INFO: Analyze Additional Information { KRM Handler Task# 0x19\n"
                                    "      Additional Information, Size 0x0005 bytes\n"
                                    "      Offset      0x00, Identifier: 0x06, Valid\n"
                                    "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
                                    "      Offset 0x03-0x04, Attribute: 0xC001\n"
                                    "                  Additional Information Valid? Yes, Task performed\n"
                                    "                         KRM Provision Requested? Yes\n"
                                    "                       KRM UnProvision Requested? No\n"
                                    "                              KRM Lock Requested? No\n"
                                    "                      KRM Task Initiation Status: Task initiated\n"
                                    "                      KRM Task Completion Status: Task successful\n"
                                    "INFO: Analyze Additional Information } Success\n";

using ShellRun = zeltest::RunResult;

// Each test gets its own fixture and with it a new directory, so it starts on a fresh machine.
// Within a test the state is carried from call to call by the nvram file alone.
class SimRoundTrip : public ::testing::Test {
protected:
  // zel-shell on Profile's simulated firmware, with the nvram file of the
  // test, so that every call is the next power-on of the same machine.
  ShellRun Zel(const std::string &Profile, const std::vector<std::string> &Args) {
    // The clock is fixed because the time is part of the log name. The shell's own options come
    // first and Args is appended behind them, so Args can add further options but must bring its
    // own -- before a command.
    std::vector<std::string> All = {
        "--virtual-time", "--time",     "2020-12-10T15:30:45",
        "--map",          "fs0=" + Dir, "--nvram",
        Dir + "/nv",      "--platform", Profile == "default" ? Profile : kProfileDir + Profile + ".profile"};
    All.insert(All.end(), Args.begin(), Args.end());
    return zeltest::RunShell(All);
  }

  // Requests with Task (a reset), then decodes the answer.
  std::string RoundTrip(const std::string &Profile, const std::vector<std::string> &Task,
                        const std::string &ResetLine) {
    // The -- separates the options of zel-shell from the command to run.
    std::vector<std::string> Request = {"--", "ZelConfig"};
    Request.insert(Request.end(), Task.begin(), Task.end());
    ShellRun Initiate = Zel(Profile, Request);
    EXPECT_EQ(0, Initiate.Status);
    // The comparison covers all of stderr, so there must be exactly one reset and no other
    // message. ResetLine is the part that varies, such as task 0x03, Status 0x00.
    EXPECT_EQ("zel-shell: system reset (simulated firmware performed " + ResetLine + ")\n", Initiate.Err);
    // The request was already performed at the reset that ended the first call. This call boots
    // again from the same nvram file and only reads the stored answer.
    ShellRun Status = Zel(Profile, {"--", "ZelConfig", "-s"});
    EXPECT_EQ(0, Status.Status);
    EXPECT_EQ("", Status.Err);
    return Status.Out;
  }

  // Tmp has to be declared before Dir, since members are initialised in the order of declaration
  // and Dir takes its value from Tmp.
  zeltest::TempDir Tmp{"zelsim"};
  const std::string Dir = Tmp.Path();
};

// The same request as in PerformedTpmTaskBlockIsExact, this time formed by the driver itself.
// Checksum 0x87 and task 0x83 match the bytes expected there.
TEST_F(SimRoundTrip, TpmTaskChangesTheEnabledFeatures) {
  EXPECT_EQ(StatusRun("0x00000020",
                      PerformedHeader(kEveryFeature, "0x0020", "0x87", "0x83", "0x00, Success", 0x9003)),
            RoundTrip("default", {"-t", "3"}, "task 0x03, Status 0x00"));
}

// The task number is given in hex, so B is 0x0B and comes back as 0x8B. A refused task still
// leaves exit status 0, since the refusal is in the stored block, and the enabled features stay at
// 0x8003.
TEST_F(SimRoundTrip, UnsupportedTaskGetsTheFeaturesStatus) {
  EXPECT_EQ(StatusRun("0x00000020", PerformedHeader(kNoFtpmV1, "0x0020", "0x69", "0x8B",
                                                    "0x40, fTPM not supported", 0x8003)),
            RoundTrip("no-ftpm-v1", {"-t", "B"}, "task 0x0B, Status 0x40"));
}

// The value of -p is a choice and not the Attribute bit: 4 enables XRGNQ and 3, in the next test,
// enables GNQ. Feature Enabled grows from 0x9005 by 0x4000 to 0xD005.
TEST_F(SimRoundTrip, GnqXrgnqHandlerEnablesXrgnq) {
  const std::string Payload = "      Offset 0x05-0x06, Max #of XRGNQ Keys Available: 0x003F\n"
                              "      Offset      0x07, Max #of Bits available for XRGNQ KeyID: 0x06\n";
  EXPECT_EQ(StatusRun("0x00000028",
                      PerformedHeader(kEveryFeature, "0x0028", "0x54", "0x97", "0x00, Success", 0xD005) +
                          OneRecord("0x04", "0x0008",
                                    "INFO: Analyze Additional Information { GNQ/XRGNQ Handler Task# 0x17\n"
                                    "      Additional Information, Size 0x0008 bytes\n"
                                    "      Offset      0x00, Identifier: 0x04, Valid\n"
                                    "      Offset 0x01-0x02, Length: 0x0008 bytes, Valid\n"
                                    "      Offset 0x03-0x04, Attribute: 0x8004\n"
                                    "                  Additional Information Valid? Yes, Task performed\n"
                                    "                          Enable GNQ Requested? No\n"
                                    "                         Disable GNQ Requested? No\n"
                                    "                        Enable XRGNQ Requested? Yes\n"
                                    "                       Disable XRGNQ Requested? No\n"
                                    "                     Key Programming Requested? No\n"
                                    "            GNQ/XRGNQ Task Initiation Status: Task initiated\n"
                                    "            GNQ/XRGNQ Task Completion Status: Task successful\n" +
                                        Payload + "INFO: Analyze Additional Information } Success\n")),
            RoundTrip("default", {"-t", "17", "-p", "4"}, "task 0x17, Status 0x00"));
}

// Compared with the test above, the two status lines between the requests and the payload are
// gone. The payload still holds this platform's own figures, 0x000F keys and 4 bits.
TEST_F(SimRoundTrip, GnqXrgnqHandlerOfVersion1HasNoStatusLines) {
  // GNQ is enabled already: the header says so, the version 1 record cannot.
  EXPECT_EQ(StatusRun("0x00000028",
                      PerformedHeader(kNoFtpmV1, "0x0028", "0xE6", "0x97",
                                      "0x0F, Extended Error (details in Additional Information)", 0x8003) +
                          OneRecord("0x04", "0x0008",
                                    "INFO: Analyze Additional Information { GNQ/XRGNQ Handler Task# 0x17\n"
                                    "      Additional Information, Size 0x0008 bytes\n"
                                    "      Offset      0x00, Identifier: 0x04, Valid\n"
                                    "      Offset 0x01-0x02, Length: 0x0008 bytes, Valid\n"
                                    "      Offset 0x03-0x04, Attribute: 0x8001\n"
                                    "                  Additional Information Valid? Yes, Task performed\n"
                                    "                          Enable GNQ Requested? Yes\n"
                                    "                         Disable GNQ Requested? No\n"
                                    "                        Enable XRGNQ Requested? No\n"
                                    "                       Disable XRGNQ Requested? No\n"
                                    "                     Key Programming Requested? No\n"
                                    "      Offset 0x05-0x06, Max #of XRGNQ Keys Available: 0x000F\n"
                                    "      Offset      0x07, Max #of Bits available for XRGNQ KeyID: 0x04\n"
                                    "INFO: Analyze Additional Information } Success\n")),
            RoundTrip("no-ftpm-v1", {"-t", "17", "-p", "3"}, "task 0x17, Status 0x0F"));
}

TEST_F(SimRoundTrip, KrmStateSurvivesResetsInTheNvramFile) {
  // 0x25 is the 32-byte header and the record of 5 bytes. Feature Enabled is 0x9005 with the KRM
  // bit 0x2000 added, 0xB005, and it stays so in the second round. There Status grows by 0x0F and
  // the two Attribute bytes by 0x20 and 0x05, together 0x34, so the checksum falls from 0x7E to
  // 0x4A.
  EXPECT_EQ(StatusRun("0x00000025",
                      PerformedHeader(kEveryFeature, "0x0025", "0x7E", "0x99", "0x00, Success", 0xB005) +
                          OneRecord("0x06", "0x0005", kKrmProvisioned)),
            RoundTrip("default", {"-t", "19", "-p", "1"}, "task 0x19, Status 0x00"));
  // The next runs boot the same machine: KRM is provisioned already.
  EXPECT_EQ(
      StatusRun("0x00000025",
                PerformedHeader(kEveryFeature, "0x0025", "0x4A", "0x99",
                                "0x0F, Extended Error (details in Additional Information)", 0xB005) +
                    OneRecord("0x06", "0x0005",
                              "INFO: Analyze Additional Information { KRM Handler Task# 0x19\n"
                              "      Additional Information, Size 0x0005 bytes\n"
                              "      Offset      0x00, Identifier: 0x06, Valid\n"
                              "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
                              "      Offset 0x03-0x04, Attribute: 0xC521\n"
                              "                  Additional Information Valid? Yes, Task performed\n"
                              "                         KRM Provision Requested? Yes\n"
                              "                       KRM UnProvision Requested? No\n"
                              "                              KRM Lock Requested? No\n"
                              "                      KRM Task Initiation Status: KRM already provisioned\n"
                              "                      KRM Task Completion Status: Task not initiated\n"
                              "INFO: Analyze Additional Information } Success\n")),
      RoundTrip("default", {"-t", "19", "-p", "1"}, "task 0x19, Status 0x0F"));
}

TEST_F(SimRoundTrip, QrnHandlerSetsTheKeyIdBits) {
  // The value 3 for -p sets both request bits, 0x0001 to enable and 0x0010 for the key ID bits,
  // and -e gives the number 5. The record has 6 bytes, so the block has 0x26. QRN adds 0x0800 to
  // the enabled features: 0x9005 becomes 0x9805.
  EXPECT_EQ(StatusRun("0x00000026",
                      PerformedHeader(kEveryFeature, "0x0026", "0x7D", "0x9A", "0x00, Success", 0x9805) +
                          OneRecord("0x07", "0x0006",
                                    "INFO: Analyze Additional Information { QRN Handler Task# 0x1A\n"
                                    "      Additional Information, Size 0x0006 bytes\n"
                                    "      Offset      0x00, Identifier: 0x07, Valid\n"
                                    "      Offset 0x01-0x02, Length: 0x0006 bytes, Valid\n"
                                    "      Offset 0x03-0x04, Attribute: 0xC011\n"
                                    "                  Additional Information Valid? Yes, Task performed\n"
                                    "                            QRN Enable Requested? Yes\n"
                                    "                           QRN Disable Requested? No\n"
                                    "               QRN Set #of Key ID Bits Requested? Yes\n"
                                    "                      QRN Task Initiation Status: Task initiated\n"
                                    "                      QRN Task Completion Status: Task successful\n"
                                    "      Offset      0x05, QRN #of Key ID Bits: 0x05\n"
                                    "INFO: Analyze Additional Information } Success\n")),
            RoundTrip("default", {"-t", "1A", "-p", "3", "-e", "5"}, "task 0x1A, Status 0x00"));
}

TEST_F(SimRoundTrip, PlatformWithoutInBandSupportHasNoVariableToWriteTo) {
  // The request stops at reading the variable, so nothing is written, no reset happens and the
  // exit status is still 0. EFI Status 0x0E is the UEFI code for not found. As there is no
  // variable, the dump asked for must not create a file either.
  ShellRun R = Zel("no-inband", {"--dump-var", Dir + "/var.bin", "--", "ZelConfig", "-t", "1"});
  EXPECT_EQ(0, R.Status);
  EXPECT_EQ("", R.Err); // no reset
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-t-20201210-153045.Log\n" + kBanner + kSize +
                 "INFO: Read ZEL NV Storage {\n"
                 "INFO: Read ZEL Data from EFI Variable {\n"
                 "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
                 "      ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
                 "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n"
                 "      WARNING: ZEL In-Band support may not be available\n"
                 "INFO: Read ZEL NV Storage } ERROR\n"
                 "\n"
                 "INFO: Log File -> ZelConfig-t-20201210-153045.Log\n"),
            R.Out);
  EXPECT_FALSE(std::filesystem::exists(Dir + "/var.bin"));
}

// The trace of "ZelConfig -t" for a task whose block is Size bytes, after
// reading the 68-byte discovery answer the firmware keeps in the variable.
std::string TaskRun(const std::string &Name, const std::string &Task, const std::string &Size,
                    const std::string &Record) {
  // The size of the formed data is printed with four digits, so the last four are taken:
  // 0x00000025 becomes 0x0025.
  std::string Short = "0x" + Size.substr(Size.size() - 4);
  // The size read, 0x44, is fixed in the text, so this fits only while the variable holds a
  // discovery answer. After a KRM task, for example, it would hold 0x25 bytes. Name contains the
  // letters of the options given, -t-p where -p was used.
  return Crlf("INFO: Log Filename -> " + Name + "\n" + kBanner + kSize +
              "INFO: Read ZEL NV Storage {\n"
              "INFO: Read ZEL Data from EFI Variable {\n"
              "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
              "      EFI Variable Read Success: ZEL Data Size = 0x00000044 bytes\n"
              "INFO: Read ZEL Data from EFI Variable } Success, Data Size 0x00000044 bytes\n"
              "INFO: Read ZEL NV Storage } Success\n"
              "INFO: Initiate ZEL Task { Task# " +
              Task +
              "\n"
              "INFO: Form ZEL Task Data { Task# " +
              Task +
              "\n"
              "INFO: Find ZEL Task Data Size { Task# " +
              Task +
              "\n"
              "INFO: Find ZEL Task Data Size } Success, Data Size " +
              Size +
              " bytes\n"
              "INFO: Form ZEL Header { Task# " +
              Task +
              "\n"
              "INFO: Form ZEL Header } Success\n"
              "INFO: Form Additional Information { " +
              Record + " Task# " + Task +
              "\n"
              "INFO: Form Additional Information } Success\n"
              "      ZEL Task Data Formed: Size " +
              Short +
              " bytes\n"
              "INFO: Form ZEL Task Data } Success, Data Size " +
              Size +
              " bytes\n"
              "      Write ZEL Data to NV Storage ->\n"
              "INFO: Write ZEL Data to EFI Variable {\n"
              "      Data Size " +
              Size +
              " bytes\n"
              "INFO: Write ZEL Data to EFI Variable } Success\n"
              "INFO: Initiate ZEL Task } Success\n"
              "INFO: System Reset Required to complete the ZEL Task\n"
              "ACTION: Issue system reset....\n"
              "\n"
              "INFO: Log File -> " +
              Name + "\n");
}

// The shipped quick start on a fresh machine with the embedded default platform.
TEST_F(SimRoundTrip, QuickStartRunsTheMainJob) {
  const std::string Script =
      std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/host/sim/quickstart.zsh";
  // One call runs the whole script through both resets. The two lines on stderr show that the
  // script goes on after the first reset and that each request was performed in turn.
  ShellRun R = Zel("default", {"--script", Script});
  EXPECT_EQ(0, R.Status);
  EXPECT_EQ("zel-shell: system reset (simulated firmware performed task 0x01, Status 0x00)\n"
            "zel-shell: system reset (simulated firmware performed task 0x19, Status 0x00)\n",
            R.Err);
  // In Task Supported bit N stands for task N. In 0x0683F87E the byte 0x7E gives tasks 0x01 to
  // 0x06, 0xF8 gives 0x0B to 0x0F, 0x83 gives 0x10, 0x11 and 0x17, and 0x06 gives 0x19 and 0x1A.
  // That matches the printed list of sixteen. Discovery changes nothing, so the enabled features
  // stay at 0x9005.
  const std::string Discovery =
      PerformedHeader(kEveryFeature, "0x0044", "0x0B", "0x81", "0x00, Success", 0x9005) +
      OneRecord("0x02", "0x0024",
                "INFO: Analyze Additional Information { Feature Support Discovery Task# 0x01\n"
                "      Additional Information, Size 0x0024 bytes\n"
                "      Offset      0x00, Identifier: 0x02, Valid\n"
                "      Offset 0x01-0x02, Length: 0x0024 bytes, Valid\n"
                "      Offset 0x03-0x04, Attribute: 0xE800\n"
                "                  Additional Information Valid? Yes, Task performed\n"
                "                   GNQ/XRGNQ Information Valid? Yes\n"
                "                         KRM Information Valid? Yes\n"
                "                         QRN Information Valid? Yes\n"
                "      Offset 0x05-0x14, Task Supported: 0x0000000000000000000000000683F87E\n"
                "             Supported Task#: 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x0C,\n"
                "                              0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x17, 0x19, 0x1A\n"
                "      Offset 0x15-0x16, Max #of XRGNQ Keys allowed: 0x003F\n"
                "      Offset      0x17, Max #of Bits allowed for XRGNQ KeyID: 0x06\n"
                "      Offset      0x18, #of Bits allocated for XRGNQ KeyID: 0x06\n"
                "      Offset 0x19-0x1A, KRM State: 0x8140\n"
                "                                   KRM Supported? Yes\n"
                "                Flash Update Allowed outside SMM? No\n"
                "                Number of CPLD (1-based) present? 0x01\n"
                "                                      KRM Locked? No\n"
                "                                 KRM Provisioned? No\n"
                "              KRM CWL Level-1 Protection Enabled? Yes\n"
                "              KRM CWL Level-2 Protection Enabled? No\n"
                "      Offset      0x1B, KRM Recovery Count: 0x00\n"
                "      Offset      0x1C, KRM Last Recovery Reason: 0x00\n"
                "      Offset      0x1D, KRM Panic Event Count: 0x00\n"
                "      Offset      0x1E, KRM Last Panic Reason: 0x00\n"
                "      Offset 0x1F-0x20, #of XR-GNQ Keys available: 0x003F\n"
                "      Offset      0x21, #of Bits allocated for QRN KeyID: 0x00\n"
                "      Offset 0x22-0x23, #of QRN Keys available: 0x0000\n"
                "INFO: Analyze Additional Information } Success\n");
  // The console is put together in script order, each command echoed behind the prompt. StatusRun
  // and TaskRun have already been through Crlf and stand outside the calls here, while
  // kZelShellOutput is plain text and goes inside. Both -s runs expect the same log name, because
  // the clock stays at the time the fixture gave.
  EXPECT_EQ(
      Crlf("Shell> echo ==== The commands the driver adds\n"
           "==== The commands the driver adds\n"
           "Shell> ZelShell\n" +
           zeltest::kZelShellOutput +
           "Shell> echo ==== Feature Support Discovery: the request, then the system reset\n"
           "==== Feature Support Discovery: the request, then the system reset\n"
           "Shell> ZelConfig -t 1\n") +
          TaskRun("ZelConfig-t-20201210-153045.Log", "0x01", "0x00000044", "Feature Support Discovery") +
          Crlf("Shell> echo ==== The firmware's answer: supported tasks and features\n"
               "==== The firmware's answer: supported tasks and features\n"
               "Shell> ZelConfig -s\n") +
          StatusRun("0x00000044", Discovery) +
          Crlf("Shell> echo ==== KRM provisioning: the request, then the system reset\n"
               "==== KRM provisioning: the request, then the system reset\n"
               "Shell> ZelConfig -t 19 -p 1\n") +
          TaskRun("ZelConfig-t-p-20201210-153045.Log", "0x19", "0x00000025", "KRM Handler") +
          Crlf("Shell> echo ==== The firmware's answer: KRM provisioned\n"
               "==== The firmware's answer: KRM provisioned\n"
               "Shell> ZelConfig -s\n") +
          StatusRun("0x00000025",
                    PerformedHeader(kEveryFeature, "0x0025", "0x7E", "0x99", "0x00, Success", 0xB005) +
                        OneRecord("0x06", "0x0005", kKrmProvisioned)),
      R.Out);
}

} // namespace
