// The platform's rules for answering a ZEL request block; see
// ZelPlatformRules.h.
#include "ZelPlatformRules.h"

#include "../request/ZelTaskCatalogue.h"

namespace {

// A block in the caller's buffer: Size bytes at Data. The rules below index
// it only where a length check has gone before.
struct Bytes {
  UINT8 *Data;
  UINTN Size;
  UINT8 &operator[](UINTN Offset) const { return Data[Offset]; }
  UINTN size() const { return Size; }
  UINT8 *data() const { return Data; }
};

// Header status codes the firmware answers with.
constexpr UINT8 kSuccess = 0x00;
constexpr UINT8 kInvalidTask = 0x01;
constexpr UINT8 kTpmLocked = 0x02;
constexpr UINT8 kInfoNotPresent = 0x05;
constexpr UINT8 kInfoMalformed = 0x06;
constexpr UINT8 kExtendedError = 0x0F;
constexpr UINT8 kVbhNotSupported = 0x10;
constexpr UINT8 kDtpmNotSupported = 0x20;
constexpr UINT8 kDtpmNotEnabled = 0x24;
constexpr UINT8 kInfoLengthNotValid = 0x3E;
constexpr UINT8 kInfoValidBitNotSet = 0x3F;
constexpr UINT8 kFtpmNotSupported = 0x40;
constexpr UINT8 kFtpmNotEnabled = 0x44;
constexpr UINT8 kUnknownError = 0xFF;

// Handler initiation codes shared by the three records.
constexpr UINT8 kInitiated = 0x00;
constexpr UINT8 kNoTaskRequested = 0x01;
constexpr UINT8 kInitInvalidTask = 0x02;
// Completion codes shared by the three records.
constexpr UINT8 kCompleted = 0x00;
constexpr UINT8 kNotInitiated = 0x01;

constexpr UINTN kHeaderSize = sizeof(ZEL_HEADER);
constexpr UINTN kRecordHeadSize = sizeof(ZEL_ADDITIONAL_INFO);

UINT16 Get16(Bytes B, UINTN Offset) {
  return static_cast<UINT16>(B[Offset] | B[Offset + 1] << 8);
}

void Put16(Bytes B, UINTN Offset, UINT16 Value) {
  B[Offset] = static_cast<UINT8>(Value);
  B[Offset + 1] = static_cast<UINT8>(Value >> 8);
}

UINT8 Sum8(const UINT8 *Data, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length; I++) {
    Sum = static_cast<UINT8>(Sum + Data[I]);
  }
  return Sum;
}

void SetFeature(ZEL_PLATFORM_STATE &S, UINT16 Feature, bool On) {
  S.FeatureEnabled = static_cast<UINT16>(On ? (S.FeatureEnabled | Feature) : (S.FeatureEnabled & ~Feature));
}

// Feature Enabled as reported: the KRM bit stands for "KRM provisioned".
UINT16 ReportedEnabled(const ZEL_PLATFORM_STATE &S) {
  UINT16 Enabled = static_cast<UINT16>(S.FeatureEnabled & ~ZEL_FEATURE_KRM);
  return S.KrmProvisioned ? static_cast<UINT16>(Enabled | ZEL_FEATURE_KRM) : Enabled;
}

// The records behind the header end exactly at the block's end, each with a
// known Identifier and a Length that is neither 0 nor beyond the block.
bool ChainWellFormed(Bytes B) {
  UINTN Offset = kHeaderSize;
  while (Offset < B.size()) {
    UINTN Remaining = B.size() - Offset;
    if (Remaining < kRecordHeadSize) {
      return false;
    }
    UINT8 Id = B[Offset];
    UINT16 Length = Get16(B, Offset + 1);
    if (Id == 0 || Id > ZEL_ID_MAX || Length == 0 || Length > Remaining) {
      return false;
    }
    Offset += Length;
  }
  return true;
}

// Offset of the first record with Identifier Id in a well-formed chain; 0 when absent.
UINTN FindRecord(Bytes B, UINT8 Id) {
  UINTN Offset = kHeaderSize;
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
void PutCodes(Bytes B, UINTN Record, UINT8 Initiation, UINT8 Completion, bool CompletionValid) {
  UINT16 Attribute = Get16(B, Record + 3);
  Attribute = static_cast<UINT16>(Attribute & ~(ZEL_ATTR_INITIATION_MASK << ZEL_ATTR_INITIATION_SHIFT |
                                                ZEL_ATTR_COMPLETION_MASK << ZEL_ATTR_COMPLETION_SHIFT |
                                                ZEL_ATTR_COMPLETION_VALID));
  Attribute =
      static_cast<UINT16>(Attribute | (Initiation & ZEL_ATTR_INITIATION_MASK) << ZEL_ATTR_INITIATION_SHIFT |
                          (Completion & ZEL_ATTR_COMPLETION_MASK) << ZEL_ATTR_COMPLETION_SHIFT);
  if (CompletionValid) {
    Attribute = static_cast<UINT16>(Attribute | ZEL_ATTR_COMPLETION_VALID);
  }
  Put16(B, Record + 3, Attribute);
}

void FillDiscovery(const ZEL_PLATFORM_STATE &S, UINT8 *Record) {
  ZEL_FEATURE_DISCOVERY_INFO Info{};
  Info.Head.Identifier = ZEL_ID_FEATURE_DISCOVERY;
  Info.Head.Length = sizeof(ZEL_FEATURE_DISCOVERY_INFO);
  UINT16 Attribute = ZEL_ATTR_INFO_VALID;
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
  __builtin_memcpy(Info.TaskSupported, S.Tasks, sizeof(Info.TaskSupported));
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
  __builtin_memcpy(Record, &Info, sizeof(Info));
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
  UINT8 FirstTask;
  UINT16 Feature;
  UINT16 Other;
  UINT8 NotEnabled;
};
const TpmKind kTpms[] = {{0x03, ZEL_FEATURE_DTPM, ZEL_FEATURE_FTPM, kDtpmNotEnabled},
                         {0x0B, ZEL_FEATURE_FTPM, ZEL_FEATURE_DTPM, kFtpmNotEnabled}};

// Tasks that only disable one feature.
struct DisableTask {
  UINT8 Task;
  UINT16 Feature;
};
const DisableTask kDisableTasks[] = {
    {0x0F, ZEL_FEATURE_VBH}, {0x10, ZEL_FEATURE_DTPM}, {0x11, ZEL_FEATURE_FTPM}};

// What a real TPM's answer to a clear means for the task.
UINT8 ClearStatus(ZEL_TPM_CLEAR_RESULT Result, UINT8 NotEnabled) {
  switch (Result) {
  case ZelTpmCleared:
    return kSuccess;
  case ZelTpmRefused:
    return kTpmLocked;
  case ZelTpmAbsent:
    return NotEnabled;
  default:
    return kUnknownError;
  }
}

// TPM and VBH tasks: the header Status. T is one of the catalogue's tasks;
// the features it acts on must be supported. A clear goes to the real TPM
// when there is one, after the profile's own lock.
UINT8 PerformTpmTask(ZEL_PLATFORM_STATE &S, const ZEL_TASK &T, bool Listed, const ZEL_PLATFORM_TPM *Real) {
  UINT16 Missing = static_cast<UINT16>(T.Features & ~S.FeatureSupported);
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
    if (Step.Clears && Real != nullptr) {
      UINT8 Status = ClearStatus(Real->Clear(Real->Context), Tpm.NotEnabled);
      if (Status != kSuccess) {
        return Status;
      }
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
UINT8 PerformGnqXrgnq(ZEL_PLATFORM_STATE &S, UINT16 Request, bool Listed) {
  const UINT16 GnqBits = 0x03;
  const UINT16 XrgnqBits = 0x0C;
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
UINT8 PerformKrm(ZEL_PLATFORM_STATE &S, UINT16 Request, bool Listed) {
  if (Request == 0) {
    return kNoTaskRequested;
  }
  if (!Listed || !S.Supports(ZEL_FEATURE_KRM)) {
    return 0x03; // KRM not supported
  }
  UINT16 Actions = Request & 0x07;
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
UINT8 PerformQrn(ZEL_PLATFORM_STATE &S, UINT16 Request, UINT8 KeyIdBits, bool Listed) {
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
UINT8 Perform(ZEL_PLATFORM_STATE &S, UINT8 TaskNumber, Bytes B, const ZEL_PLATFORM_TPM *Real) {
  if (!ChainWellFormed(B)) {
    return kInfoMalformed;
  }
  // The tasks this platform knows are the catalogue's, with the record each
  // carries and the features each acts on.
  const ZEL_TASK *T = ZelFindTask(TaskNumber);
  if (T == nullptr) {
    return kInvalidTask;
  }
  UINTN Record = 0;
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
  UINT16 Request = T->Identifier != 0 ? (Get16(B, Record + 3) & ZEL_ATTR_REQUEST_MASK) : 0;
  UINT8 Initiation = 0;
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
    __builtin_memcpy(&Info, &B[Record], sizeof(Info));
    Info.MaxXrgnqKeysAvailable = S.XrgnqKeysAvailable;
    Info.MaxXrgnqKeyIdBitsAvailable = S.XrgnqMaxKeyIdBits;
    __builtin_memcpy(&B[Record], &Info, sizeof(Info));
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
    return PerformTpmTask(S, *T, Listed, Real);
  }
  return Initiation == kInitiated ? kSuccess : kExtendedError;
}

// Marks the block performed and fills the header's answer fields and checksum.
void FinishAnswer(const ZEL_PLATFORM_STATE &S, Bytes B, UINT8 Status) {
  ZEL_HEADER H;
  __builtin_memcpy(&H, B.data(), sizeof(H));
  H.Signature = ZEL_SIGNATURE_PERFORMED;
  H.Task = static_cast<UINT8>(H.Task | ZEL_TASK_PERFORMED);
  H.Status = Status;
  H.FeatureSupported = S.FeatureSupported;
  H.FeatureEnabled = ReportedEnabled(S);
  H.ImplementationMajorVersion = S.ImplMajor;
  H.ImplementationMinorVersion = S.ImplMinor;
  H.TpmUsage = S.Tpm20 ? ZEL_TPM_USAGE_TPM20 : 0;
  H.Checksum = 0;
  __builtin_memcpy(B.data(), &H, sizeof(H));
  B[offsetof(ZEL_HEADER, Checksum)] = static_cast<UINT8>(0x100 - Sum8(B.data(), B.size()));
}

} // namespace

UINT16 ZEL_PLATFORM_STATE::KrmState() const {
  UINT16 State = 0;
  if (Supports(ZEL_FEATURE_KRM)) {
    State |= 0x8000;
  }
  if (KrmFlashUpdateOutsideSmm) {
    State |= 0x4000;
  }
  State = static_cast<UINT16>(State | (KrmCpldCount & 0x0F) << 8);
  if (KrmCwlLevel2) {
    State |= 0x0080;
  }
  if (KrmCwlLevel1) {
    State |= 0x0040;
  }
  if (KrmProvisioned) {
    State |= 0x0020;
  }
  if (KrmLocked) {
    State |= 0x0010;
  }
  return State;
}

UINT16 ZEL_PLATFORM_STATE::QrnKeysAvailable() const {
  return QrnKeyIdBits >= 16 ? 0xFFFF : static_cast<UINT16>((1U << QrnKeyIdBits) - 1);
}

bool ZelChainWellFormed(CONST UINT8 *Block, UINTN Size) {
  return Size >= kHeaderSize && ChainWellFormed(Bytes{const_cast<UINT8 *>(Block), Size});
}

ZEL_BLOCK_KIND ZelClassifyBlock(CONST UINT8 *Block, UINTN Size) {
  if (Block == nullptr || Size < kHeaderSize) {
    return ZelBlockNotPending;
  }
  ZEL_HEADER H;
  __builtin_memcpy(&H, Block, sizeof(H));
  if (H.Signature != ZEL_SIGNATURE || (H.Task & ZEL_TASK_PERFORMED) != 0) {
    return ZelBlockNotPending;
  }
  bool Valid = H.HeaderLength == kHeaderSize && H.Version >= 1 && H.Version <= ZEL_HEADER_MAX_VERSION &&
               H.TotalLength >= kHeaderSize && H.TotalLength <= Size && Sum8(Block, H.TotalLength) == 0;
  return Valid ? ZelBlockRequest : ZelBlockUntrusted;
}

ZEL_PLATFORM_ANSWER ZelAnswerBlock(ZEL_PLATFORM_STATE *State, UINT8 *Block, UINTN Size,
                                   CONST ZEL_PLATFORM_TPM *Tpm) {
  ZEL_PLATFORM_ANSWER A{};
  ZEL_BLOCK_KIND Kind = ZelClassifyBlock(Block, Size);
  if (Kind == ZelBlockNotPending) {
    return A;
  }
  ZEL_HEADER H;
  __builtin_memcpy(&H, Block, sizeof(H));
  A.Task = H.Task & ZEL_TASK_NUMBER_MASK;
  if (Kind == ZelBlockRequest) {
    A.Length = H.TotalLength;
    A.Status = Perform(*State, A.Task, Bytes{Block, A.Length}, Tpm);
    // A change of the platform's configuration takes effect at the next
    // reset; answers that only report (discovery, status) need none.
    A.Reset = A.Status == kSuccess && A.Task != ZEL_TASK_FEATURE_DISCOVERY &&
              A.Task != ZEL_TASK_FEATURE_ENABLE_STATUS;
  } else {
    // A header that cannot be trusted: the answer is the header alone, made
    // well-formed, with "Unknown Error".
    A.Length = kHeaderSize;
    H.TotalLength = kHeaderSize;
    H.HeaderLength = kHeaderSize;
    if (H.Version < 1 || H.Version > ZEL_HEADER_MAX_VERSION) {
      H.Version = ZEL_HEADER_VERSION;
    }
    __builtin_memcpy(Block, &H, sizeof(H));
    A.Status = kUnknownError;
  }
  FinishAnswer(*State, Bytes{Block, A.Length}, A.Status);
  return A;
}

VOID ZelDiscoveryAnswer(CONST ZEL_PLATFORM_STATE *State, UINT8 (&Block)[ZEL_DISCOVERY_ANSWER_SIZE]) {
  __builtin_memset(Block, 0, sizeof(Block));
  ZEL_HEADER H{};
  H.Signature = ZEL_SIGNATURE;
  H.TotalLength = static_cast<UINT16>(sizeof(Block));
  H.HeaderLength = kHeaderSize;
  H.Version = ZEL_HEADER_VERSION;
  H.Task = ZEL_TASK_FEATURE_DISCOVERY;
  __builtin_memcpy(Block, &H, sizeof(H));
  FillDiscovery(*State, &Block[kHeaderSize]);
  FinishAnswer(*State, Bytes{Block, sizeof(Block)}, kSuccess);
}
