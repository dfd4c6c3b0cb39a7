#include "sim/SimFirmware.h"

#include <cstdio>
#include <cstring>

#include "ZelShellCommands.h"

namespace zelsim {

// {6A1E3F55-2C7B-4E0D-9B84-5D2F7C1A0E93}: the simulator's own variables.
const EFI_GUID kSimFirmwareGuid = {
    0x6A1E3F55, 0x2C7B, 0x4E0D, {0x9B, 0x84, 0x5D, 0x2F, 0x7C, 0x1A, 0x0E, 0x93}};
const char16_t *const kSimProfileVariable = u"ZelSimProfile";
const char16_t *const kSimStateVariable = u"ZelSimState";

namespace {

// The request variable as the firmware knows it.
const EFI_GUID kRequestGuid = {0x2A8EC022, 0x11D0, 0x43BB, {0xA7, 0x18, 0xF0, 0x08, 0x22, 0x39, 0xD8, 0xD0}};
const char16_t *const kRequestVariable = u"OobVbhTpmData";
constexpr uint32_t kRequestAttributes = 7;
constexpr uint32_t kSimAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Header status codes the firmware answers with.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kInvalidTask = 0x01;
constexpr uint8_t kTpmLocked = 0x02;
constexpr uint8_t kInfoNotPresent = 0x05;
constexpr uint8_t kInfoMalformed = 0x06;
constexpr uint8_t kExtendedError = 0x0F;
constexpr uint8_t kVbhNotSupported = 0x10;
constexpr uint8_t kDtpmNotSupported = 0x20;
constexpr uint8_t kDtpmNotEnabled = 0x24;
constexpr uint8_t kInfoLengthNotValid = 0x3E;
constexpr uint8_t kInfoValidBitNotSet = 0x3F;
constexpr uint8_t kFtpmNotSupported = 0x40;
constexpr uint8_t kFtpmNotEnabled = 0x44;
constexpr uint8_t kUnknownError = 0xFF;

// Handler initiation codes shared by the three records.
constexpr uint8_t kInitiated = 0x00;
constexpr uint8_t kNoTaskRequested = 0x01;
constexpr uint8_t kInitInvalidTask = 0x02;
// Completion codes shared by the three records.
constexpr uint8_t kCompleted = 0x00;
constexpr uint8_t kNotInitiated = 0x01;

constexpr size_t kHeaderSize = sizeof(ZEL_HEADER);
constexpr size_t kRecordHeadSize = sizeof(ZEL_ADDITIONAL_INFO);

uint16_t Get16(const std::vector<uint8_t> &B, size_t Offset) {
  return static_cast<uint16_t>(B[Offset] | B[Offset + 1] << 8);
}

void Put16(std::vector<uint8_t> &B, size_t Offset, uint16_t Value) {
  B[Offset] = static_cast<uint8_t>(Value);
  B[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

uint8_t Sum8(const uint8_t *Bytes, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Length; I++) {
    Sum = static_cast<uint8_t>(Sum + Bytes[I]);
  }
  return Sum;
}

void SetFeature(Profile &S, uint16_t Feature, bool On) {
  S.FeatureEnabled = static_cast<uint16_t>(On ? (S.FeatureEnabled | Feature) : (S.FeatureEnabled & ~Feature));
}

// Feature Enabled as reported: the KRM bit stands for "KRM provisioned".
uint16_t ReportedEnabled(const Profile &S) {
  uint16_t Enabled = static_cast<uint16_t>(S.FeatureEnabled & ~ZEL_FEATURE_KRM);
  return S.KrmProvisioned ? static_cast<uint16_t>(Enabled | ZEL_FEATURE_KRM) : Enabled;
}

// The records behind the header end exactly at the block's end, each with a
// known Identifier and a Length that is neither 0 nor beyond the block.
bool ChainWellFormed(const std::vector<uint8_t> &B) {
  size_t Offset = kHeaderSize;
  while (Offset < B.size()) {
    size_t Remaining = B.size() - Offset;
    if (Remaining < kRecordHeadSize) {
      return false;
    }
    uint8_t Id = B[Offset];
    uint16_t Length = Get16(B, Offset + 1);
    if (Id == 0 || Id > ZEL_ID_MAX || Length == 0 || Length > Remaining) {
      return false;
    }
    Offset += Length;
  }
  return true;
}

// Offset of the first record with Identifier Id in a well-formed chain; 0 when absent.
size_t FindRecord(const std::vector<uint8_t> &B, uint8_t Id) {
  size_t Offset = kHeaderSize;
  while (Offset + kRecordHeadSize <= B.size()) {
    if (B[Offset] == Id) {
      return Offset;
    }
    Offset += Get16(B, Offset + 1);
  }
  return 0;
}

// Writes the initiation and completion codes into a handler record's
// Attribute, keeping its request bits and valid bit.
void PutCodes(std::vector<uint8_t> &B, size_t Record, uint8_t Initiation, uint8_t Completion,
              bool CompletionValid) {
  uint16_t Attribute = Get16(B, Record + 3);
  Attribute = static_cast<uint16_t>(Attribute & ~(ZEL_ATTR_INITIATION_MASK << ZEL_ATTR_INITIATION_SHIFT |
                                                  ZEL_ATTR_COMPLETION_MASK << ZEL_ATTR_COMPLETION_SHIFT |
                                                  ZEL_ATTR_COMPLETION_VALID));
  Attribute =
      static_cast<uint16_t>(Attribute | (Initiation & ZEL_ATTR_INITIATION_MASK) << ZEL_ATTR_INITIATION_SHIFT |
                            (Completion & ZEL_ATTR_COMPLETION_MASK) << ZEL_ATTR_COMPLETION_SHIFT);
  if (CompletionValid) {
    Attribute = static_cast<uint16_t>(Attribute | ZEL_ATTR_COMPLETION_VALID);
  }
  Put16(B, Record + 3, Attribute);
}

void FillDiscovery(const Profile &S, uint8_t *Record) {
  ZEL_FEATURE_DISCOVERY_INFO Info{};
  Info.Head.Identifier = ZEL_ID_FEATURE_DISCOVERY;
  Info.Head.Length = sizeof(ZEL_FEATURE_DISCOVERY_INFO);
  uint16_t Attribute = ZEL_ATTR_INFO_VALID;
  if (S.Supports(ZEL_FEATURE_GNQ | ZEL_FEATURE_XRGNQ)) {
    Attribute |= ZEL_ATTR_GNQ_XRGNQ_INFO_VALID;
  }
  if (S.Supports(ZEL_FEATURE_KRM)) {
    Attribute |= ZEL_ATTR_KRM_INFO_VALID;
  }
  if (S.Supports(ZEL_FEATURE_QRN)) {
    Attribute |= ZEL_ATTR_QRN_INFO_VALID;
  }
  Info.Head.Attribute = Attribute;
  std::memcpy(Info.TaskSupported, S.Tasks.data(), sizeof(Info.TaskSupported));
  Info.MaxXrgnqKeysAllowed = S.XrgnqMaxKeys;
  Info.MaxXrgnqKeyIdBitsAllowed = S.XrgnqMaxKeyIdBits;
  Info.XrgnqKeyIdBitsAllocated = S.XrgnqKeyIdBits;
  Info.KrmState = S.KrmState();
  Info.KrmRecoveryCount = S.KrmRecoveryCount;
  Info.KrmLastRecoveryReason = S.KrmLastRecoveryReason;
  Info.KrmPanicEventCount = S.KrmPanicCount;
  Info.KrmLastPanicReason = S.KrmLastPanicReason;
  Info.XrgnqKeysAvailable = S.XrgnqKeysAvailable;
  Info.QrnKeyIdBitsAllocated = S.QrnKeyIdBits;
  Info.QrnKeysAvailable = S.QrnKeysAvailable();
  std::memcpy(Record, &Info, sizeof(Info));
}

// The four tasks of each TPM (dTPM 0x03-0x06, fTPM 0x0B-0x0E), in task
// order from the TPM's first task.
struct TpmStep {
  bool NeedsEnabled; // the TPM must already be the enabled one
  bool Clears;       // a locked TPM refuses
  bool EnablesVbh;
  bool Uses; // the TPM becomes the enabled one
};
const TpmStep kTpmSteps[] = {
    {false, false, true, true}, // Enable VBH/TPM
    {true, true, false, false}, // TPM Owner Clear Only
    {false, true, false, true}, // TPM Clear and TPM Activation
    {false, true, true, true},  // TPM Clear and Enable VBH/TPM
};

struct TpmKind {
  uint8_t FirstTask;
  uint16_t Feature;
  uint16_t Other;
  uint8_t NotEnabled;
};
const TpmKind kTpms[] = {{0x03, ZEL_FEATURE_DTPM, ZEL_FEATURE_FTPM, kDtpmNotEnabled},
                         {0x0B, ZEL_FEATURE_FTPM, ZEL_FEATURE_DTPM, kFtpmNotEnabled}};

// Tasks that only disable one feature.
struct DisableTask {
  uint8_t Task;
  uint16_t Feature;
};
const DisableTask kDisableTasks[] = {
    {0x0F, ZEL_FEATURE_VBH}, {0x10, ZEL_FEATURE_DTPM}, {0x11, ZEL_FEATURE_FTPM}};

// TPM and VBH tasks: the header Status.
// T is one of the catalogue's tasks; the features it acts on must be supported.
uint8_t PerformTpmTask(Profile &S, const ZEL_TASK &T, bool Listed) {
  uint16_t Missing = static_cast<uint16_t>(T.Features & ~S.FeatureSupported);
  if ((Missing & ZEL_FEATURE_VBH) != 0) {
    return kVbhNotSupported;
  }
  if ((Missing & ZEL_FEATURE_DTPM) != 0) {
    return kDtpmNotSupported;
  }
  if ((Missing & ZEL_FEATURE_FTPM) != 0) {
    return kFtpmNotSupported;
  }
  if (!Listed) {
    return kInvalidTask;
  }
  for (const auto &D : kDisableTasks) {
    if (T.Number == D.Task) {
      SetFeature(S, D.Feature, false);
      return kSuccess;
    }
  }
  for (const auto &Tpm : kTpms) {
    if (T.Number < Tpm.FirstTask || T.Number >= Tpm.FirstTask + sizeof(kTpmSteps) / sizeof(kTpmSteps[0])) {
      continue;
    }
    const TpmStep &Step = kTpmSteps[T.Number - Tpm.FirstTask];
    if (Step.NeedsEnabled && !S.Enabled(Tpm.Feature)) {
      return Tpm.NotEnabled;
    }
    if (Step.Clears && S.TpmLocked) {
      return kTpmLocked;
    }
    if (Step.EnablesVbh) {
      SetFeature(S, ZEL_FEATURE_VBH, true);
    }
    // One TPM is in use at a time: enabling one disables the other.
    if (Step.Uses) {
      SetFeature(S, Tpm.Feature, true);
      SetFeature(S, Tpm.Other, false);
    }
    return kSuccess;
  }
  return kInvalidTask;
}

// GNQ/XRGNQ Handler request bits: 0 enable GNQ, 1 disable GNQ, 2 enable
// XRGNQ, 3 disable XRGNQ, 4 key programming. Returns the initiation code;
// the request is carried out when it is 0.
uint8_t PerformGnqXrgnq(Profile &S, uint16_t Request, bool Listed) {
  const uint16_t GnqBits = 0x03;
  const uint16_t XrgnqBits = 0x0C;
  if (Request == 0) {
    return kNoTaskRequested;
  }
  if ((Request & GnqBits) == GnqBits || (Request & XrgnqBits) == XrgnqBits) {
    return kInitInvalidTask;
  }
  bool Gnq = (Request & GnqBits) != 0;
  bool Xrgnq = (Request & XrgnqBits) != 0;
  if ((Gnq || !Listed) && !S.Supports(ZEL_FEATURE_GNQ)) {
    return 0x03; // GNQ not supported
  }
  if ((Xrgnq || !Listed) && !S.Supports(ZEL_FEATURE_XRGNQ)) {
    return 0x04; // XRGNQ not supported
  }
  if (!Listed) {
    return kInitInvalidTask;
  }
  if ((Request & 0x10) != 0) {
    return 0x07; // Key Programming not supported
  }
  bool GnqOn = (Request & 0x01) != 0;
  bool XrgnqOn = (Request & 0x04) != 0;
  bool GnqDone = !Gnq || S.Enabled(ZEL_FEATURE_GNQ) == GnqOn;
  bool XrgnqDone = !Xrgnq || S.Enabled(ZEL_FEATURE_XRGNQ) == XrgnqOn;
  if (GnqDone && XrgnqDone) {
    return Gnq ? 0x05 : 0x06; // already in requested state
  }
  if (Gnq) {
    SetFeature(S, ZEL_FEATURE_GNQ, GnqOn);
  }
  if (Xrgnq) {
    SetFeature(S, ZEL_FEATURE_XRGNQ, XrgnqOn);
  }
  return kInitiated;
}

// KRM Handler request bits: 0 provision, 1 unprovision, 2 lock.
uint8_t PerformKrm(Profile &S, uint16_t Request, bool Listed) {
  if (Request == 0) {
    return kNoTaskRequested;
  }
  if (!Listed || !S.Supports(ZEL_FEATURE_KRM)) {
    return 0x03; // KRM not supported
  }
  uint16_t Actions = Request & 0x07;
  if ((Request & 0x18) != 0 || (Actions & (Actions - 1)) != 0) {
    return kInitInvalidTask;
  }
  if (S.KrmLocked) {
    return 0x07; // KRM already locked
  }
  switch (Actions) {
  case 0x01:
    if (S.KrmProvisioned) {
      return 0x05; // KRM already provisioned
    }
    S.KrmProvisioned = true;
    break;
  case 0x02:
    if (!S.KrmProvisioned) {
      return 0x06; // KRM already unprovisioned
    }
    S.KrmProvisioned = false;
    break;
  default:
    if (!S.KrmProvisioned) {
      return 0x04; // KRM not yet provisioned
    }
    S.KrmLocked = true;
    break;
  }
  return kInitiated;
}

// QRN Handler request bits: 0 enable, 1 disable, 4 set #of key ID bits
// (to KeyIdBits).
uint8_t PerformQrn(Profile &S, uint16_t Request, uint8_t KeyIdBits, bool Listed) {
  if (Request == 0) {
    return kNoTaskRequested;
  }
  if (!Listed || !S.Supports(ZEL_FEATURE_QRN)) {
    return 0x04; // QRN not supported
  }
  if ((Request & 0x0C) != 0) {
    return 0x03; // Task not supported: operations this firmware does not have
  }
  bool Enable = (Request & 0x01) != 0;
  bool Disable = (Request & 0x02) != 0;
  bool Set = (Request & 0x10) != 0;
  if ((Enable && Disable) || (Disable && Set)) {
    return kInitInvalidTask;
  }
  bool Enabled = S.Enabled(ZEL_FEATURE_QRN);
  if (Set) {
    if (KeyIdBits == 0 || KeyIdBits > S.QrnMaxKeyIdBits) {
      return 0x05; // Invalid Key ID Bits for QRN
    }
    if (Enable) {
      if (Enabled && KeyIdBits == S.QrnKeyIdBits) {
        return 0x08; // QRN already enabled and Key ID Bits same
      }
      SetFeature(S, ZEL_FEATURE_QRN, true);
    } else {
      if (!Enabled) {
        return 0x06; // Set Key ID Bits not allowed (QRN not enabled)
      }
      if (KeyIdBits == S.QrnKeyIdBits) {
        return 0x0A; // QRN Key ID Bits same
      }
    }
    S.QrnKeyIdBits = KeyIdBits;
    return kInitiated;
  }
  if (Enable) {
    if (Enabled) {
      return 0x07; // QRN already enabled
    }
    SetFeature(S, ZEL_FEATURE_QRN, true);
    return kInitiated;
  }
  if (!Enabled) {
    return 0x09; // QRN already disabled
  }
  SetFeature(S, ZEL_FEATURE_QRN, false);
  return kInitiated;
}

// Carries out the task of a block whose header is valid; Block is exactly
// Total Length bytes. Returns the header Status.
uint8_t Perform(Profile &S, uint8_t TaskNumber, std::vector<uint8_t> &B) {
  if (!ChainWellFormed(B)) {
    return kInfoMalformed;
  }
  // The tasks this firmware knows are the catalogue's, with the record each
  // carries and the features each acts on.
  const ZEL_TASK *T = ZelFindTask(TaskNumber);
  if (T == nullptr) {
    return kInvalidTask;
  }
  size_t Record = 0;
  if (T->Identifier != 0) {
    Record = FindRecord(B, T->Identifier);
    if (Record == 0) {
      return kInfoNotPresent;
    }
    if (Get16(B, Record + 1) != T->RecordLength) {
      return kInfoLengthNotValid;
    }
    if ((Get16(B, Record + 3) & ZEL_ATTR_INFO_VALID) == 0) {
      return kInfoValidBitNotSet;
    }
  }
  bool Listed = S.TaskSupported(TaskNumber);
  uint16_t Request = T->Identifier != 0 ? (Get16(B, Record + 3) & ZEL_ATTR_REQUEST_MASK) : 0;
  uint8_t Initiation = 0;
  switch (TaskNumber) {
  case ZEL_TASK_FEATURE_DISCOVERY:
    if (!Listed) {
      return kInvalidTask;
    }
    FillDiscovery(S, &B[Record]);
    return kSuccess;
  case ZEL_TASK_FEATURE_ENABLE_STATUS:
    return Listed ? kSuccess : kInvalidTask;
  case ZEL_TASK_GNQ_XRGNQ_HANDLER: {
    Initiation = PerformGnqXrgnq(S, Request, Listed);
    ZEL_GNQ_XRGNQ_HANDLER_INFO Info;
    std::memcpy(&Info, &B[Record], sizeof(Info));
    Info.MaxXrgnqKeysAvailable = S.XrgnqKeysAvailable;
    Info.MaxXrgnqKeyIdBitsAvailable = S.XrgnqMaxKeyIdBits;
    std::memcpy(&B[Record], &Info, sizeof(Info));
    // Implementations before version 2 report no status codes in this record.
    if (S.ImplMajor >= 2) {
      PutCodes(B, Record, Initiation, Initiation == kInitiated ? kCompleted : kNotInitiated, false);
    }
    break;
  }
  case ZEL_TASK_KRM_HANDLER:
    Initiation = PerformKrm(S, Request, Listed);
    PutCodes(B, Record, Initiation, Initiation == kInitiated ? kCompleted : kNotInitiated, true);
    break;
  case ZEL_TASK_QRN_HANDLER:
    Initiation = PerformQrn(S, Request, B[Record + offsetof(ZEL_QRN_HANDLER_INFO, QrnKeyIdBits)], Listed);
    PutCodes(B, Record, Initiation, Initiation == kInitiated ? kCompleted : kNotInitiated, true);
    break;
  default:
    return PerformTpmTask(S, *T, Listed);
  }
  return Initiation == kInitiated ? kSuccess : kExtendedError;
}

// Marks the block performed and fills the header's answer fields and checksum.
void FinishAnswer(const Profile &S, std::vector<uint8_t> &B, uint8_t Status) {
  ZEL_HEADER H;
  std::memcpy(&H, B.data(), sizeof(H));
  H.Signature = ZEL_SIGNATURE_PERFORMED;
  H.Task = static_cast<uint8_t>(H.Task | ZEL_TASK_PERFORMED);
  H.Status = Status;
  H.FeatureSupported = S.FeatureSupported;
  H.FeatureEnabled = ReportedEnabled(S);
  H.ImplementationMajorVersion = S.ImplMajor;
  H.ImplementationMinorVersion = S.ImplMinor;
  H.TpmUsage = S.Tpm20 ? ZEL_TPM_USAGE_TPM20 : 0;
  H.Checksum = 0;
  std::memcpy(B.data(), &H, sizeof(H));
  B[offsetof(ZEL_HEADER, Checksum)] = static_cast<uint8_t>(0x100 - Sum8(B.data(), B.size()));
}

std::vector<uint8_t> TextBytes(const std::string &Text) {
  return std::vector<uint8_t>(Text.begin(), Text.end());
}

} // namespace

Answer PerformRequest(Profile &State, std::vector<uint8_t> &Block) {
  Answer A;
  if (Block.size() < kHeaderSize) {
    return A;
  }
  ZEL_HEADER H;
  std::memcpy(&H, Block.data(), sizeof(H));
  if (H.Signature != ZEL_SIGNATURE || (H.Task & ZEL_TASK_PERFORMED) != 0) {
    return A;
  }
  A.Performed = true;
  A.Task = H.Task & ZEL_TASK_NUMBER_MASK;
  bool HeaderValid = H.HeaderLength == kHeaderSize && H.Version >= 1 && H.Version <= ZEL_HEADER_MAX_VERSION &&
                     H.TotalLength >= kHeaderSize && H.TotalLength <= Block.size() &&
                     Sum8(Block.data(), H.TotalLength) == 0;
  if (HeaderValid) {
    Block.resize(H.TotalLength);
    A.Status = Perform(State, A.Task, Block);
  } else {
    // A header that cannot be trusted: the answer is the header alone, made
    // well-formed, with "Unknown Error".
    Block.resize(kHeaderSize);
    H.TotalLength = kHeaderSize;
    H.HeaderLength = kHeaderSize;
    if (H.Version < 1 || H.Version > ZEL_HEADER_MAX_VERSION) {
      H.Version = ZEL_HEADER_VERSION;
    }
    std::memcpy(Block.data(), &H, sizeof(H));
    A.Status = kUnknownError;
  }
  FinishAnswer(State, Block, A.Status);
  return A;
}

std::vector<uint8_t> DiscoveryAnswer(const Profile &State) {
  std::vector<uint8_t> B(kHeaderSize + sizeof(ZEL_FEATURE_DISCOVERY_INFO), 0);
  ZEL_HEADER H{};
  H.Signature = ZEL_SIGNATURE;
  H.TotalLength = static_cast<uint16_t>(B.size());
  H.HeaderLength = kHeaderSize;
  H.Version = ZEL_HEADER_VERSION;
  H.Task = ZEL_TASK_FEATURE_DISCOVERY;
  std::memcpy(B.data(), &H, sizeof(H));
  FillDiscovery(State, &B[kHeaderSize]);
  FinishAnswer(State, B, kSuccess);
  return B;
}

void Firmware::PowerOn(host::Platform &Plat) {
  State_ = Given_;
  auto Kept = Plat.FindVariable(kSimProfileVariable, kSimFirmwareGuid);
  auto Saved = Plat.FindVariable(kSimStateVariable, kSimFirmwareGuid);
  if (Kept && Saved && Kept->Data == TextBytes(FormatProfile(Given_))) {
    std::string Error;
    auto Restored = ParseProfile(std::string(Saved->Data.begin(), Saved->Data.end()), "state", &Error);
    if (Restored) {
      State_ = *Restored;
    }
  }
  SaveState(Plat);
  if (State_.InBand && !Plat.FindVariable(kRequestVariable, kRequestGuid)) {
    Plat.PutVariable(kRequestVariable, kRequestGuid, kRequestAttributes, DiscoveryAnswer(State_));
  }
}

std::string Firmware::OnReset(host::Platform &Plat) {
  if (!State_.InBand) {
    return std::string();
  }
  auto Stored = Plat.FindVariable(kRequestVariable, kRequestGuid);
  if (!Stored) {
    return std::string();
  }
  std::vector<uint8_t> Block = Stored->Data;
  Answer A = PerformRequest(State_, Block);
  if (!A.Performed) {
    return std::string();
  }
  Plat.PutVariable(kRequestVariable, kRequestGuid, Stored->Attributes, Block);
  SaveState(Plat);
  char Text[96];
  std::snprintf(Text, sizeof(Text), "simulated firmware performed task 0x%02X, Status 0x%02X", A.Task,
                A.Status);
  return Text;
}

void Firmware::SaveState(host::Platform &Plat) const {
  Plat.PutVariable(kSimProfileVariable, kSimFirmwareGuid, kSimAttributes, TextBytes(FormatProfile(Given_)));
  Plat.PutVariable(kSimStateVariable, kSimFirmwareGuid, kSimAttributes, TextBytes(FormatProfile(State_)));
}

} // namespace zelsim
