// Private header of the ZelShellCommands driver: the types shared by its
// subsystems, the module-wide state and every routine one subsystem calls in
// another.
#pragma once

#include "platform/Platform.h"
#include "output/ZelReport.h"
#include "request/ZelRequestBlock.h"
#include "request/ZelTaskCatalogue.h"

// ---------------------------------------------------------------------------
// ZelConfig run state
// ---------------------------------------------------------------------------

// Option bits of ZEL_CONFIG_PARAMS.Flags.
#define ZEL_OPT_HELP 0x001U
#define ZEL_OPT_STATUS 0x002U
#define ZEL_OPT_TASK 0x004U
#define ZEL_OPT_NO_RESET 0x008U
#define ZEL_OPT_ADVANCED 0x010U
#define ZEL_OPT_INFO 0x020U
#define ZEL_OPT_PATH 0x040U
#define ZEL_OPT_VERBOSE 0x080U
#define ZEL_OPT_DATA 0x100U

// Number of rows of the parser's message table (one per ErrorBits bit).
#define ZEL_PARAMETER_MESSAGE_COUNT 32U
// Operands above this limit are refused by the parser.
#define ZEL_HEX_PARAMETER_LIMIT 0x7FU

struct ZEL_STORAGE {
  BOOLEAN Supported;
  UINT8 *Buffer;
  UINTN Size;
};

struct ZEL_CONFIG_PARAMS {
  UINT32 Flags;
  UINT32 ErrorBits;
  UINT16 Task;
  UINT16 Info;
  UINT16 Data;
  UINT8 *Buffer;
  UINTN BufferSize;
  ZEL_STORAGE EfiStorage;
  BOOLEAN Verbose;
  BOOLEAN Advanced;
};

extern ZEL_CONFIG_PARAMS mZelConfigParams;
extern EFI_KEY_DATA mZelKeyData;
extern CONST CHAR8 *CONST ParameterMessageTable[ZEL_PARAMETER_MESSAGE_COUNT];

// Run sequence (config/ZelConfigMain.cpp).
EFI_STATUS ZelConfigMain(UINTN Argc, CHAR16 **Argv);
VOID ZelResetRunState(VOID);
BOOLEAN ZelAskStopOrContinue(VOID);
VOID ZelReportStoppedByUser(UINT32 Option);
EFI_KEY_DATA *ZelReadKeyWithCountdown(VOID);

// Command-line parser (config/ZelConfigParser.cpp).
VOID ZelParseParameters(UINTN Argc, CHAR16 **Argv);
VOID ZelPrintParameterMessages(CONST CHAR8 *CONST *Table, UINT32 Count);
VOID ZelRecordOption(CHAR16 **Argv, UINTN Index, UINT32 OptionBit);
UINT32 ZelGetHexParameter(UINTN Argc, CHAR16 **Argv, UINTN *Index, UINT16 *Value, UINT32 NoNumberBit,
                          UINT32 InvalidBit, UINT32 TooLargeBit, UINT16 Limit);
UINT32 ZelHexStringToValue(CONST CHAR16 *String, UINT16 *Value, UINT32 NoNumberBit, UINT32 InvalidBit,
                           UINT32 TooLargeBit, UINT16 Limit);
UINT32 ZelGetPathParameter(UINTN Argc, CHAR16 **Argv, UINTN *Index);

// Help and usage pages (config/ZelConfigHelp.cpp).
VOID ZelPrintUsage(VOID);
VOID ZelPrintHelp(VOID);

// ---------------------------------------------------------------------------
// Request block forming (request/ZelFormTask.cpp)
// ---------------------------------------------------------------------------

struct ZEL_TASK_RECORD {
  UINT8 Task;
  UINT8 Identifier;
  UINT16 Length;
};

#define ZEL_SUPPORTED_TASK_COUNT 16U
#define ZEL_TASK_RECORD_COUNT 4U
extern CONST UINT8 mSupportedTaskList[ZEL_SUPPORTED_TASK_COUNT];
extern CONST ZEL_TASK_RECORD mTaskRecordTable[ZEL_TASK_RECORD_COUNT];

BOOLEAN ZelFormTaskData(UINT8 *Buffer, UINTN *Size);
BOOLEAN ZelFindTaskDataSize(UINT8 Task, UINTN *DataSize);
VOID ZelFormHeader(UINT8 *Buffer, UINT16 TotalLength, UINT8 Task);
BOOLEAN ZelFormFeatureDiscoveryInfo(UINT8 *Buffer, UINTN DataSize);
BOOLEAN ZelFormGnqXrgnqHandlerInfo(UINT8 *Buffer, UINTN DataSize, UINT8 Operation);
BOOLEAN ZelFormKrmHandlerInfo(UINT8 *Buffer, UINTN DataSize, UINT8 Operation);
BOOLEAN ZelFormQrnHandlerInfo(UINT8 *Buffer, UINTN DataSize, UINT8 Operation, UINT8 KeyIdBits);
UINT8 ZelCalculateSum8(CONST UINT8 *Data, UINTN Length);

// ---------------------------------------------------------------------------
// Status analysis (analysis/)
// ---------------------------------------------------------------------------

struct ZEL_STATUS_MESSAGE {
  UINT8 Code;
  CONST CHAR8 *Message;
};

#define ZEL_STATUS_TABLE_COUNT 27U
extern CONST ZEL_STATUS_MESSAGE mZelStatusTable[ZEL_STATUS_TABLE_COUNT];
extern CONST ZEL_STATUS_MESSAGE mGnqXrgnqInitiationStatusTable[8];
extern CONST ZEL_STATUS_MESSAGE mGnqXrgnqCompletionStatusTable[6];
extern CONST ZEL_STATUS_MESSAGE mKrmInitiationStatusTable[8];
extern CONST ZEL_STATUS_MESSAGE mKrmCompletionStatusTable[5];
extern CONST ZEL_STATUS_MESSAGE mQrnInitiationStatusTable[11];
extern CONST ZEL_STATUS_MESSAGE mQrnCompletionStatusTable[5];

// Bounded reads of the block under analysis (analysis/ZelBlockRead.cpp).
// ZelAnalyzeData sets the bounds to the data the variable read returned;
// ZelBlockByte/Word/Dword read little-endian values and count any byte at or
// beyond the end of that data (or before its start) as 0. No decoder reads
// the block directly. Address arithmetic past the end is fine: only these
// routines dereference.
VOID ZelSetAnalysisBounds(CONST UINT8 *Data, UINTN DataSize);
UINT8 ZelBlockByte(CONST UINT8 *Address);
UINT16 ZelBlockWord(CONST UINT8 *Address);
UINT32 ZelBlockDword(CONST UINT8 *Address);

// Data/DataSize describe the bytes the variable read returned. Reads of the
// block never go at or beyond Data + DataSize: a byte there counts as 0.
BOOLEAN ZelAnalyzeData(CONST UINT8 *Data, UINTN DataSize);
BOOLEAN ZelValidateHeader(CONST UINT8 *Data, UINTN DataSize);
BOOLEAN ZelValidateAdditionalInfo(CONST UINT8 *Data, UINTN DataSize);
CONST UINT8 *ZelLocateAdditionalInfo(CONST UINT8 *Data, UINT8 Identifier);
BOOLEAN ZelAnalyzeTaskAdditionalInfo(CONST UINT8 *Data, CONST UINT8 *Record, UINT8 Identifier);
VOID ZelPrintStatusMessage(UINT8 Code, CONST ZEL_STATUS_MESSAGE *Table, UINT32 Count);
BOOLEAN ZelAnalyzeFeatureDiscoveryInfo(CONST UINT8 *Data, CONST UINT8 *Record);
BOOLEAN ZelAnalyzeGnqXrgnqHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record);
BOOLEAN ZelAnalyzeKrmHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record);
BOOLEAN ZelAnalyzeQrnHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record);

// The head lines of a record under analysis (analysis/ZelAnalyzeHandlers.cpp):
// its size, its hex dump when Advanced is set (Length bytes clipped to the
// block's Total Length), and its Identifier, Length and Attribute lines with
// their verdicts. TRUE when Identifier and Length are the ones required.
BOOLEAN ZelShowRecordHead(CONST UINT8 *Data, CONST UINT8 *Record, UINT8 Identifier, UINT16 Length);
// The opening line of a record decoder, "INFO: Analyze Additional
// Information { <Name> Task# <Task>", which also reports where the record
// sits in the block.
VOID ZelShowRecordOpening(CONST UINT8 *Data, CONST UINT8 *Record, CONST CHAR8 *Name, UINT8 Task);
// The "Additional Information Valid? " line every record shows: FALSE (an
// error) when Attribute bit 15 is clear, else whether the task was performed
// follows "Yes".
BOOLEAN ZelShowInfoValid(UINT16 Attribute, BOOLEAN Performed);

// ---------------------------------------------------------------------------
// Request storage (storage/)
// ---------------------------------------------------------------------------

#define ZEL_MAX_DATA_SIZE_PER_STORAGE 4096U
#define ZEL_VARIABLE_ATTRIBUTES                                                                              \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
extern CONST EFI_GUID gOobVbhTpmDataGuid;
extern CONST CHAR16 mZelVariableName[];

VOID ZelFindNvStorageSize(BOOLEAN *EfiSupported, UINTN *MaxDataSize);
BOOLEAN ZelReadVariable(UINT8 *Buffer, UINTN *Size);
BOOLEAN ZelWriteVariable(UINT8 *Buffer, UINTN *Size);
BOOLEAN ZelReadNvStorageAndAnalyze(BOOLEAN Analyze, BOOLEAN Supported, UINT8 *Buffer, UINTN Size);
BOOLEAN ZelInitiateTask(BOOLEAN Supported, UINT8 *Buffer, UINTN Size);

// ---------------------------------------------------------------------------
// Output layer (output/ZelOutput.cpp)
// ---------------------------------------------------------------------------

// Width codes of LogHexNumber.
#define BYTE ((UINT8)0)
#define WORD ((UINT8)1)
#define DWORD ((UINT8)2)

#define ZEL_LOG_STRING_CAPACITY 256U

VOID OutputString(CONST CHAR16 *Text);
VOID LogString(CONST CHAR16 *Text);
// The 8-bit twins of OutputString and LogString: the same console characters
// (each byte widened to UCS-2 by AsciiPrint) and the same log bytes, for
// texts kept at one byte a character in the image.
VOID OutputAscii(CONST CHAR8 *Text);
VOID LogAscii(CONST CHAR8 *Text);
VOID LogHexNumber(UINT32 Value, UINT8 Width, BOOLEAN Prefix);
VOID LogAppend(CONST UINT8 *Bytes, UINT16 Length);
VOID HexDump(CONST UINT8 *Data, UINTN Length);
BOOLEAN UnicodeToAscii(CONST CHAR16 *Source, UINT8 *Destination, UINT16 *Length);
VOID FillBytes(VOID *Buffer, UINTN Count, UINT8 Value);

// Shows a value on the console with Format ("0x%02x", "0x%04x", "0x%08x" or
// "%02x") and logs its twin at the matching width.
VOID ZelShowNumber(UINT32 Value, UINT8 Width, BOOLEAN Prefix);
// Prints Label on the console followed by Value at Width with the 0x prefix,
// and logs Label through LogString and Value through LogHexNumber: the
// console and the log show the same characters. Used for field lines whose
// console format holds both the label and the value.
VOID ZelShowField(CONST CHAR16 *Label, UINT32 Value, UINT8 Width);
// ZelShowField for an 8-bit Label, logged through LogAscii.
VOID ZelShowFieldAscii(CONST CHAR8 *Label, UINT32 Value, UINT8 Width);
// Label, Size as eight hexadecimal digits with the 0x prefix, and " bytes\n",
// on the console and in the log.
VOID ZelShowSize(CONST CHAR8 *Label, UINT32 Size);
// The closing line of a step: Closing, then "Success" or "ERROR", then either
// "\n" or ", Data Size 0x<8 digits> bytes\n".
VOID ZelShowClosing(CONST CHAR8 *Closing, BOOLEAN Success);
VOID ZelShowClosingWithSize(CONST CHAR8 *Closing, BOOLEAN Success, UINT32 Size);
// Hands a report to the observers only: the output layer's own Text and
// Number reports, which it has already shown (output/ZelReport.cpp).
VOID ZelObserve(CONST ZEL_REPORT *Report);

// ---------------------------------------------------------------------------
// Log file (output/ZelLogFile.cpp)
// ---------------------------------------------------------------------------

#define ZEL_LOG_BUFFER_SIZE 16384U
#define ZEL_LOG_FILE_NAME_CHARS 512U
#define ZEL_LOG_BASE_NAME_CHARS 256U
#define ZEL_LOG_DIRECTORY_CHARS 256U
#define ZEL_LOG_PARAMETERS_CHARS 256U
#define ZEL_LOG_PARAMETERS_USED 64U

struct ZEL_LOG_STATE {
  UINT8 *LogBuffer;
  UINT32 LogBufferUsed;
  UINT32 LogBufferSize;
  VOID *LogBufferPool;
  SHELL_FILE_HANDLE LogFileHandle;
  CHAR16 LogFileName[ZEL_LOG_FILE_NAME_CHARS];
  CHAR16 LogBaseName[ZEL_LOG_BASE_NAME_CHARS];
  CHAR16 LogDirectory[ZEL_LOG_DIRECTORY_CHARS];
  CHAR16 LogParameters[ZEL_LOG_PARAMETERS_CHARS];
  UINTN LogParametersRoom;
};

extern ZEL_LOG_STATE mZelLog;

VOID LogInitialize(VOID);
VOID LogResetState(VOID);
BOOLEAN LogAllocateBuffer(VOID);
BOOLEAN LogGenerateFileName(CONST CHAR16 *CommandName);
BOOLEAN LogBuildBaseName(CHAR16 *Destination, UINTN Capacity, CONST CHAR16 *CommandName,
                         CONST CHAR16 *Switches);
VOID AppendDateTime(CHAR16 *Destination, UINTN Room);
VOID AppendTwoDigits(CHAR16 *Destination, UINTN Value);
BOOLEAN LogOpenFile(VOID);
BOOLEAN LogWriteBuffer(VOID);
BOOLEAN LogFlush(VOID);
BOOLEAN LogCloseFile(VOID);
VOID LogDeleteFile(VOID);
BOOLEAN LogFinish(VOID);
BOOLEAN LogFreeBuffer(VOID);

// ---------------------------------------------------------------------------
// Shell integration (top level)
// ---------------------------------------------------------------------------

struct ZEL_SHELL_COMMAND {
  EFI_STATUS Status;
  EFI_HANDLE Handle;
  CONST EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Protocol;
  CONST CHAR8 *Description;
};

#define ZEL_SHELL_COMMAND_ROWS 2U
extern ZEL_SHELL_COMMAND ZelShellCommandsTable[ZEL_SHELL_COMMAND_ROWS];
extern UINT32 ZelShellCommandCount;

extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_SHELL_PROTOCOL *mShellProtocol;
extern EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *mSimpleTextInputEx;

EFI_STATUS ZelShellCommandsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ZelShellCommandsExit(EFI_HANDLE ImageHandle);
SHELL_STATUS EFIAPI ZelConfigHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, EFI_SYSTEM_TABLE *SystemTable,
                                     EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                     EFI_SHELL_PROTOCOL *Shell);
SHELL_STATUS EFIAPI ZelShellCommandsHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                            EFI_SYSTEM_TABLE *SystemTable,
                                            EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                            EFI_SHELL_PROTOCOL *Shell);
CHAR16 *EFIAPI ZelShellCommandsGetHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, CONST CHAR8 *Language);
BOOLEAN ZelShellValidateInit(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, EFI_SYSTEM_TABLE *SystemTable,
                             EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters, EFI_SHELL_PROTOCOL *Shell);
EFI_STATUS ZelShellMain(UINTN Argc, CHAR16 **Argv);

// The image entry point (platform/EntryPoint.cpp): what the firmware calls
// when it loads the image, and the unload hook it installs.
extern "C" EFI_STATUS EFIAPI ZelModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ZelModuleUnload(EFI_HANDLE ImageHandle);
