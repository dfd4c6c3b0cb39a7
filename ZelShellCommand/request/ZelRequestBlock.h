// The ZEL Data block shared with the platform firmware: a 32-byte header and
// Additional Information records behind it, packed and little-endian.
#pragma once

#include "../platform/Uefi.h"

// The low byte is stored first, so 0x50584F24 sits in memory as 24 4F 58 50; the performed value
// is the same four bytes in reverse order.
#define ZEL_SIGNATURE 0x50584F24U           // "$OXP": request not yet performed
#define ZEL_SIGNATURE_PERFORMED 0x244F5850U // "PXO$": written back by the firmware
#define ZEL_HEADER_VERSION 0x02U
#define ZEL_HEADER_MAX_VERSION 0x02U
#define ZEL_HEADER_STATUS_REQUEST 0xFFU
// Flag and number share the Task byte: task 0x19 with the flag set is 0x99, and masking with 0x7F
// gives 0x19 back. Task numbers must therefore stay below 0x80.
#define ZEL_TASK_PERFORMED 0x80U
#define ZEL_TASK_NUMBER_MASK 0x7FU
#define ZEL_STATE_ADVANCED 0x00008000U
// The 32-byte header plus the longest record, feature discovery with 36 bytes. The other records
// need 5 to 8, so this has to grow only if some record exceeds 36.
#define ZEL_MAX_FORMED_DATA_SIZE 68U

// Feature bit map of Feature Supported / Feature Enabled.
#define ZEL_FEATURE_VBH 0x0001U
#define ZEL_FEATURE_DTPM 0x0002U
#define ZEL_FEATURE_FTPM 0x0004U
#define ZEL_FEATURE_QRN 0x0800U
#define ZEL_FEATURE_BQA 0x1000U
#define ZEL_FEATURE_KRM 0x2000U
#define ZEL_FEATURE_XRGNQ 0x4000U
#define ZEL_FEATURE_GNQ 0x8000U
#define ZEL_TPM_USAGE_TPM20 0x0004U

// Record identifiers.
#define ZEL_ID_FEATURE_DISCOVERY 0x02U
#define ZEL_ID_GNQ_XRGNQ_HANDLER 0x04U
#define ZEL_ID_KRM_HANDLER 0x06U
#define ZEL_ID_QRN_HANDLER 0x07U
// The identifiers up to here have gaps (0x03 and 0x05 have no name), so a range check alone does
// not prove that a record is a known one.
#define ZEL_ID_MAX 0x07U

// Attribute bits of a record.
#define ZEL_ATTR_INFO_VALID 0x8000U
#define ZEL_ATTR_COMPLETION_VALID 0x4000U
// Same bit as ZEL_ATTR_COMPLETION_VALID, so the value alone cannot tell which of the two meanings
// applies.
#define ZEL_ATTR_GNQ_XRGNQ_INFO_VALID 0x4000U
#define ZEL_ATTR_KRM_INFO_VALID 0x2000U
#define ZEL_ATTR_QRN_INFO_VALID 0x0800U
// Bits 0 to 4 hold the request: a KRM record with Attribute 0x8001 yields 0x0001, provision.
#define ZEL_ATTR_REQUEST_MASK 0x001FU
// Shift first, then mask, because the mask is not in place: 0x8061 >> 5 is 0x403, and & 0x7 leaves
// 3.
#define ZEL_ATTR_COMPLETION_SHIFT 5U
#define ZEL_ATTR_COMPLETION_MASK 0x7U
#define ZEL_ATTR_INITIATION_SHIFT 8U
#define ZEL_ATTR_INITIATION_MASK 0xFU

#pragma pack(push, 1)

struct ZEL_HEADER {
  UINT32 Signature;
  // Counts the header and all records: a block with one KRM record has 32 + 5 = 37.
  UINT16 TotalLength;
  UINT16 HeaderLength;
  UINT8 Version;
  // Chosen so that all TotalLength bytes add up to 0 modulo 256. It is computed while this byte is
  // still 0: a sum of 0x3A gives 0xC6. Any later change to the block needs a new checksum.
  UINT8 Checksum;
  UINT8 Task;
  UINT8 Status;
  UINT16 Reserved0;
  UINT16 FeatureSupported;
  UINT16 FeatureEnabled;
  // At offset 0x12 this is not 4-byte aligned; without the packing it would move to 0x14 and shift
  // everything after it.
  UINT32 State;
  UINT8 ImplementationMajorVersion;
  UINT8 ImplementationMinorVersion;
  UINT16 TpmUsage;
  UINT8 Reserved1[6];
};

// Common start of every record, so a chain can be walked before the kind of a record is known.
struct ZEL_ADDITIONAL_INFO {
  UINT8 Identifier;
  // Length of the whole record including these 5 bytes, and thus the distance to the next one; a
  // value of 0 would keep a walk on the same record.
  UINT16 Length;
  UINT16 Attribute;
};

struct ZEL_FEATURE_DISCOVERY_INFO {
  ZEL_ADDITIONAL_INFO Head;
  UINT8 TaskSupported[16];
  UINT16 MaxXrgnqKeysAllowed;
  UINT8 MaxXrgnqKeyIdBitsAllowed;
  UINT8 XrgnqKeyIdBitsAllocated;
  UINT16 KrmState;
  UINT8 KrmRecoveryCount;
  UINT8 KrmLastRecoveryReason;
  UINT8 KrmPanicEventCount;
  UINT8 KrmLastPanicReason;
  // Lies at odd offset 0x1F, so access it through the packed struct; an ordinary UINT16 pointer
  // would assume an alignment it lacks.
  UINT16 XrgnqKeysAvailable;
  UINT8 QrnKeyIdBitsAllocated;
  UINT16 QrnKeysAvailable;
};

struct ZEL_GNQ_XRGNQ_HANDLER_INFO {
  ZEL_ADDITIONAL_INFO Head;
  UINT16 MaxXrgnqKeysAvailable;
  UINT8 MaxXrgnqKeyIdBitsAvailable;
};

// Adds no data of its own, since the Attribute bits carry the whole request; the type gives the
// task catalogue a size to take.
struct ZEL_KRM_HANDLER_INFO {
  ZEL_ADDITIONAL_INFO Head;
};

struct ZEL_QRN_HANDLER_INFO {
  ZEL_ADDITIONAL_INFO Head;
  // Carries the -e value for the operations that set request bit 0x0010.
  UINT8 QrnKeyIdBits;
};

#pragma pack(pop)

// The firmware reads the same bytes, so a layout change must stop the build here rather than
// produce a block it would misread.
static_assert(sizeof(ZEL_HEADER) == 32, "ZEL_HEADER");
static_assert(offsetof(ZEL_HEADER, TotalLength) == 0x04, "ZEL_HEADER.TotalLength");
static_assert(offsetof(ZEL_HEADER, HeaderLength) == 0x06, "ZEL_HEADER.HeaderLength");
static_assert(offsetof(ZEL_HEADER, Version) == 0x08, "ZEL_HEADER.Version");
static_assert(offsetof(ZEL_HEADER, Checksum) == 0x09, "ZEL_HEADER.Checksum");
static_assert(offsetof(ZEL_HEADER, Task) == 0x0A, "ZEL_HEADER.Task");
static_assert(offsetof(ZEL_HEADER, Status) == 0x0B, "ZEL_HEADER.Status");
static_assert(offsetof(ZEL_HEADER, Reserved0) == 0x0C, "ZEL_HEADER.Reserved0");
static_assert(offsetof(ZEL_HEADER, FeatureSupported) == 0x0E, "ZEL_HEADER.FeatureSupported");
static_assert(offsetof(ZEL_HEADER, FeatureEnabled) == 0x10, "ZEL_HEADER.FeatureEnabled");
static_assert(offsetof(ZEL_HEADER, State) == 0x12, "ZEL_HEADER.State");
static_assert(offsetof(ZEL_HEADER, ImplementationMajorVersion) == 0x16,
              "ZEL_HEADER.ImplementationMajorVersion");
static_assert(offsetof(ZEL_HEADER, ImplementationMinorVersion) == 0x17,
              "ZEL_HEADER.ImplementationMinorVersion");
static_assert(offsetof(ZEL_HEADER, TpmUsage) == 0x18, "ZEL_HEADER.TpmUsage");
static_assert(offsetof(ZEL_HEADER, Reserved1) == 0x1A, "ZEL_HEADER.Reserved1");

static_assert(sizeof(ZEL_ADDITIONAL_INFO) == 5, "ZEL_ADDITIONAL_INFO");
static_assert(offsetof(ZEL_ADDITIONAL_INFO, Length) == 0x01, "ZEL_ADDITIONAL_INFO.Length");
static_assert(offsetof(ZEL_ADDITIONAL_INFO, Attribute) == 0x03, "ZEL_ADDITIONAL_INFO.Attribute");

static_assert(sizeof(ZEL_FEATURE_DISCOVERY_INFO) == 36, "ZEL_FEATURE_DISCOVERY_INFO");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, TaskSupported) == 0x05, "FDI.TaskSupported");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, MaxXrgnqKeysAllowed) == 0x15, "FDI.MaxXrgnqKeysAllowed");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, MaxXrgnqKeyIdBitsAllowed) == 0x17,
              "FDI.MaxXrgnqKeyIdBits");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, XrgnqKeyIdBitsAllocated) == 0x18, "FDI.XrgnqKeyIdBits");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, KrmState) == 0x19, "FDI.KrmState");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, KrmRecoveryCount) == 0x1B, "FDI.KrmRecoveryCount");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, KrmLastPanicReason) == 0x1E, "FDI.KrmLastPanicReason");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, XrgnqKeysAvailable) == 0x1F, "FDI.XrgnqKeysAvailable");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, QrnKeyIdBitsAllocated) == 0x21, "FDI.QrnKeyIdBits");
static_assert(offsetof(ZEL_FEATURE_DISCOVERY_INFO, QrnKeysAvailable) == 0x22, "FDI.QrnKeysAvailable");

static_assert(sizeof(ZEL_GNQ_XRGNQ_HANDLER_INFO) == 8, "ZEL_GNQ_XRGNQ_HANDLER_INFO");
static_assert(offsetof(ZEL_GNQ_XRGNQ_HANDLER_INFO, MaxXrgnqKeysAvailable) == 0x05, "GNQ.MaxXrgnqKeys");
static_assert(offsetof(ZEL_GNQ_XRGNQ_HANDLER_INFO, MaxXrgnqKeyIdBitsAvailable) == 0x07, "GNQ.MaxXrgnqBits");
static_assert(sizeof(ZEL_KRM_HANDLER_INFO) == 5, "ZEL_KRM_HANDLER_INFO");
static_assert(sizeof(ZEL_QRN_HANDLER_INFO) == 6, "ZEL_QRN_HANDLER_INFO");
static_assert(offsetof(ZEL_QRN_HANDLER_INFO, QrnKeyIdBits) == 0x05, "QRN.QrnKeyIdBits");
