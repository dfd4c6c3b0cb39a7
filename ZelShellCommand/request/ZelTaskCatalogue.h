// The tasks ZelConfig knows, one row each: the number after -t, the name the
// help pages list, the record its request carries (none: Identifier 0), the
// platform features it acts on, its operations (the values of -p, each with
// the request bits it sets and whether it takes -e) and what each request
// bit of its record asks for (the analysis line's words and the same said as
// done). Every other table of tasks, in the driver and in the host tools, is
// a view of this one or is checked against it when it is compiled.
//
// The rows are constexpr: the ZelShellCommands image reads them only while
// it is compiled (its own tables stay as they are, checked against these),
// so the catalogue costs that image nothing. Host tools and the platform
// rules look rows up at run time.
#pragma once

#include "ZelRequestBlock.h"

// Task numbers that code names on its own.
#define ZEL_TASK_FEATURE_DISCOVERY 0x01U
#define ZEL_TASK_FEATURE_ENABLE_STATUS 0x02U
#define ZEL_TASK_GNQ_XRGNQ_HANDLER 0x17U
#define ZEL_TASK_KRM_HANDLER 0x19U
#define ZEL_TASK_QRN_HANDLER 0x1AU

// One value of -p: the request bits it sets in the record's Attribute, and
// whether it carries the -e value (the key ID bit count) in the record.
struct ZEL_TASK_OPERATION {
  CONST CHAR8 *Name;
  UINT16 RequestBits;
  BOOLEAN NeedsData;
};

// One request bit of a record: "<Label> Requested? " in the analysis, and
// Done once the firmware carried it out.
struct ZEL_TASK_REQUEST {
  UINT16 Bit;
  CONST CHAR8 *Label;
  CONST CHAR8 *Done;
};

struct ZEL_TASK {
  UINT8 Number;
  CONST CHAR8 *Name;
  UINT8 Identifier; // of the record the request carries; 0: the header alone
  UINT16 RecordLength;
  UINT16 Features; // ZEL_FEATURE_* bits the task acts on
  CONST ZEL_TASK_OPERATION *Operations;
  UINT8 OperationCount; // 0: the task takes no -p
  CONST ZEL_TASK_REQUEST *Requests;
  UINT8 RequestCount;
};

// The operation number (-p) is the index.
inline constexpr ZEL_TASK_OPERATION kZelGnqXrgnqOperations[] = {
    {"Disable GNQ only", 0x0002, FALSE},           {"Disable XRGNQ only", 0x0008, FALSE},
    {"Disable both GNQ and XRGNQ", 0x000A, FALSE}, {"Enable GNQ only", 0x0001, FALSE},
    {"Enable XRGNQ only", 0x0004, FALSE},          {"Enable both GNQ and XRGNQ", 0x0005, FALSE},
};
inline constexpr ZEL_TASK_OPERATION kZelKrmOperations[] = {
    {"UnProvision KRM", 0x0002, FALSE},
    {"Provision KRM", 0x0001, FALSE},
    {"Lock KRM", 0x0004, FALSE},
};
inline constexpr ZEL_TASK_OPERATION kZelQrnOperations[] = {
    {"Disable QRN", 0x0002, FALSE},
    {"Enable QRN", 0x0001, FALSE},
    {"Set #of Key ID Bits for QRN", 0x0010, TRUE},
    {"Set #of Key ID Bits and Enable QRN", 0x0011, TRUE},
};

// Key Programming (GNQ/XRGNQ bit 4) is a request bit that no -p value sets.
inline constexpr ZEL_TASK_REQUEST kZelGnqXrgnqRequests[] = {
    {0x0001, "Enable GNQ", "GNQ enabled"},          {0x0002, "Disable GNQ", "GNQ disabled"},
    {0x0004, "Enable XRGNQ", "XRGNQ enabled"},      {0x0008, "Disable XRGNQ", "XRGNQ disabled"},
    {0x0010, "Key Programming", "keys programmed"},
};
inline constexpr ZEL_TASK_REQUEST kZelKrmRequests[] = {
    {0x0001, "KRM Provision", "KRM provisioned"},
    {0x0002, "KRM UnProvision", "KRM unprovisioned"},
    {0x0004, "KRM Lock", "KRM locked"},
};
inline constexpr ZEL_TASK_REQUEST kZelQrnRequests[] = {
    {0x0001, "QRN Enable", "QRN enabled"},
    {0x0002, "QRN Disable", "QRN disabled"},
    {0x0010, "QRN Set #of Key ID Bits", "QRN key ID bits set"},
};

template <typename T, UINTN N> constexpr UINT8 ZelCountOf(const T (&)[N]) {
  return (UINT8)N;
}

#define ZEL_TASK_PLAIN(Number, Name, Features)                                                               \
  { Number, Name, 0, 0, Features, nullptr, 0, nullptr, 0 }
#define ZEL_TASK_HANDLER(Number, Name, Identifier, Info, Features, Operations, Requests)                     \
  {                                                                                                          \
    Number, Name, Identifier, (UINT16)sizeof(Info), Features, Operations, ZelCountOf(Operations), Requests,  \
        ZelCountOf(Requests)                                                                                 \
  }

// In task number order.
inline constexpr ZEL_TASK kZelTaskCatalogue[] = {
    {ZEL_TASK_FEATURE_DISCOVERY, "Feature Support Discovery", ZEL_ID_FEATURE_DISCOVERY,
     (UINT16)sizeof(ZEL_FEATURE_DISCOVERY_INFO), 0, nullptr, 0, nullptr, 0},
    ZEL_TASK_PLAIN(ZEL_TASK_FEATURE_ENABLE_STATUS, "Feature Enable Status Discovery", 0),
    ZEL_TASK_PLAIN(0x03, "Enable VBH/dTPM", ZEL_FEATURE_VBH | ZEL_FEATURE_DTPM),
    ZEL_TASK_PLAIN(0x04, "dTPM Owner Clear Only", ZEL_FEATURE_DTPM),
    ZEL_TASK_PLAIN(0x05, "dTPM Clear and dTPM Activation", ZEL_FEATURE_DTPM),
    ZEL_TASK_PLAIN(0x06, "dTPM Clear and Enable VBH/dTPM", ZEL_FEATURE_VBH | ZEL_FEATURE_DTPM),
    ZEL_TASK_PLAIN(0x0B, "Enable VBH/fTPM", ZEL_FEATURE_VBH | ZEL_FEATURE_FTPM),
    ZEL_TASK_PLAIN(0x0C, "fTPM Owner Clear Only", ZEL_FEATURE_FTPM),
    ZEL_TASK_PLAIN(0x0D, "fTPM Clear and TPM Activation", ZEL_FEATURE_FTPM),
    ZEL_TASK_PLAIN(0x0E, "fTPM Clear and Enable VBH/fTPM", ZEL_FEATURE_VBH | ZEL_FEATURE_FTPM),
    ZEL_TASK_PLAIN(0x0F, "Disable VBH only", ZEL_FEATURE_VBH),
    ZEL_TASK_PLAIN(0x10, "Disable DTPM only", ZEL_FEATURE_DTPM),
    ZEL_TASK_PLAIN(0x11, "Disable FTPM only", ZEL_FEATURE_FTPM),
    ZEL_TASK_HANDLER(ZEL_TASK_GNQ_XRGNQ_HANDLER, "GNQ/XRGNQ Handler", ZEL_ID_GNQ_XRGNQ_HANDLER,
                     ZEL_GNQ_XRGNQ_HANDLER_INFO, ZEL_FEATURE_GNQ | ZEL_FEATURE_XRGNQ, kZelGnqXrgnqOperations,
                     kZelGnqXrgnqRequests),
    ZEL_TASK_HANDLER(ZEL_TASK_KRM_HANDLER, "KRM Handler", ZEL_ID_KRM_HANDLER, ZEL_KRM_HANDLER_INFO,
                     ZEL_FEATURE_KRM, kZelKrmOperations, kZelKrmRequests),
    ZEL_TASK_HANDLER(ZEL_TASK_QRN_HANDLER, "QRN Handler", ZEL_ID_QRN_HANDLER, ZEL_QRN_HANDLER_INFO,
                     ZEL_FEATURE_QRN, kZelQrnOperations, kZelQrnRequests),
};

#undef ZEL_TASK_PLAIN
#undef ZEL_TASK_HANDLER

inline constexpr UINT8 ZEL_TASK_CATALOGUE_COUNT = ZelCountOf(kZelTaskCatalogue);

// The index of task Number in the catalogue; ZEL_TASK_CATALOGUE_COUNT for a
// number that is no task. The compile-time checks look rows up by index:
// GCC with UBSan cannot compare their addresses while compiling.
constexpr UINT32 ZelTaskIndex(UINT32 Number) {
  UINT32 Index = 0;
  while (Index < ZEL_TASK_CATALOGUE_COUNT && kZelTaskCatalogue[Index].Number != Number) {
    Index++;
  }
  return Index;
}

// The row of task Number; nullptr for a number that is no task.
constexpr CONST ZEL_TASK *ZelFindTask(UINT32 Number) {
  UINT32 Index = ZelTaskIndex(Number);
  return Index < ZEL_TASK_CATALOGUE_COUNT ? &kZelTaskCatalogue[Index] : nullptr;
}

// The operation -p Info of task Number; nullptr when the task has none.
constexpr CONST ZEL_TASK_OPERATION *ZelFindTaskOperation(UINT32 Number, UINT32 Info) {
  CONST ZEL_TASK *Task = ZelFindTask(Number);
  return (Task != nullptr && Info < Task->OperationCount) ? &Task->Operations[Info] : nullptr;
}

// Compile-time text checks, for the tables that spell a catalogue text
// inside a longer one.
constexpr BOOLEAN ZelTextEqual(CONST CHAR8 *A, CONST CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// TRUE when Text holds Part immediately followed by the text After.
constexpr BOOLEAN ZelTextHolds(CONST CHAR8 *Text, CONST CHAR8 *Part, CONST CHAR8 *After = "") {
  for (; *Text != 0; Text++) {
    CONST CHAR8 *T = Text;
    CONST CHAR8 *P = Part;
    while (*P != 0 && *T == *P) {
      T++;
      P++;
    }
    if (*P != 0) {
      continue;
    }
    for (P = After; *P != 0 && *T == *P; T++, P++) {
    }
    if (*P == 0) {
      return TRUE;
    }
  }
  return FALSE;
}
