// The run as the decoders reported it, collected by an observer of the
// core's reports: the variable read, the header and the decoded records
// with their fields, the error and warning lines, and the results. The JSON
// and Prometheus renderers work from this model, never from the text.
// The lines come from the console's reports: a line is an error or a warning
// when a report marked it so (a verdict or a marked message), whatever its
// words. The log file's name, whether it was written and why not are the
// log code's facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelShellCommands.h"

namespace zelrender {

enum class Verdict { None, Valid, Error, Warning };

struct Field {
  std::string Name;   // the label without its offset part, blanks and colon
  unsigned First = 0; // byte offsets inside the header or record
  unsigned Last = 0;
  unsigned Width = 0; // bytes
  bool Bytes = false; // shown as a run of bytes: Hex holds the digits shown
  uint32_t Value = 0;
  std::string Hex;
  std::optional<std::string> Meaning;
  Verdict Check = Verdict::None;
};

// A decoded status code with its text; Code is empty when the status was
// not declared valid.
struct Status {
  std::optional<uint32_t> Code;
  std::string Text;
};

struct Feature {
  std::string Name;
  unsigned Bit = 0;
  bool Supported = false;
  bool Enabled = false;
};

struct Header {
  std::vector<Field> Fields;
  std::optional<unsigned> TaskNumber;
  std::optional<bool> Performed;
  std::optional<bool> Valid;
  std::vector<Feature> Features;
};

struct Record {
  uint32_t Offset = 0;
  unsigned DecoderTask = 0; // the task whose decoder ran (its "Task#")
  std::string Name;
  std::vector<Field> Fields;
  std::optional<bool> Valid;
  std::optional<Status> Initiation;
  std::optional<Status> Completion;
  std::optional<std::vector<unsigned>> TaskSupported;
  std::optional<bool> KrmInfoValid, KrmSupported, KrmLocked, KrmProvisioned;
  bool IsFeatureDiscovery() const;
  const Field *At(unsigned First) const;
};

// The run's log file as the console told of it: the name it was given, whether
// it was written whole, and the message that says why not.
struct LogFile {
  std::optional<std::string> Path;
  bool Written = false;
  std::optional<std::string> Error;
};

// What zelconfig's request history says of the stored block: when its
// request was written, by whom, in which boot, and, for a request still
// pending, how many boots the history knows of since (0: none yet).
struct RequestHistory {
  std::string Written; // UTC, 2026-12-25T20:41:07Z
  unsigned Uid = 0;
  std::optional<std::string> SudoUser;
  std::string Boot;
  bool Pending = false;
  unsigned BootsSince = 0;
  std::string Note; // the same in words, as text mode, the summary and the check say it
};

struct Model {
  std::vector<std::u16string> Argv;
  std::optional<uint32_t> VariableStatus;
  std::optional<uint32_t> VariableSize;
  std::optional<uint32_t> VariableAttributes;
  std::optional<Header> Head;
  std::vector<std::pair<unsigned, unsigned>> Chain; // identifier and length of each record the walk read
  std::vector<Record> Records;
  std::vector<std::string> Warnings; // the console's WARNING lines, without their indentation
  std::vector<std::string> Errors;   // its ERROR lines, the same way
  LogFile Log;
  std::optional<bool> SecureBoot;        // zelconfig: the SecureBoot variable's value, when it could be read
  std::optional<RequestHistory> History; // zelconfig: what its request history says of the stored block
  std::optional<bool> Analysis;
  std::optional<bool> ReadFlow;
  std::optional<std::vector<uint8_t>> Request;
  std::optional<bool> Written;
  bool TaskRun = false;    // the command line asked for -t
  unsigned TaskNumber = 0; // its task
  bool Rejected = false;   // the parser raised a message: nothing ran
  bool StorageRun = false; // the accepted command line asked for -s or -t (not -h alone)

  const Field *HeaderField(unsigned First) const;
  bool VariablePresent() const;
};

// Collects one run's reports while it is attached to the core.
class Collector {
public:
  Collector();
  ~Collector();
  Collector(const Collector &) = delete;
  Collector &operator=(const Collector &) = delete;

  Model &Result() { return M_; }

private:
  using Handler = void (Collector::*)(const ZEL_REPORT &);
  struct FactHandler {
    UINT8 Fact;
    Handler Take;
  };
  static const Handler kKinds[];
  static const FactHandler kFacts[];

  static VOID Observe(VOID *Context, CONST ZEL_REPORT *Report);
  void Take(const ZEL_REPORT &R);
  void TakeNothing(const ZEL_REPORT &R);
  void TakeConsole(const ZEL_REPORT &R);
  void TakeNumber(const ZEL_REPORT &R);
  void TakeField(const ZEL_REPORT &R);
  void TakeMeaning(const ZEL_REPORT &R);
  void TakeVerdict(const ZEL_REPORT &R);
  void TakeMark(const ZEL_REPORT &R);
  void TakeName(const ZEL_REPORT &R);
  void TakeFact(const ZEL_REPORT &R);
  void TakeTask(const ZEL_REPORT &R);
  void TakeFeature(const ZEL_REPORT &R);
  void TakeRecord(const ZEL_REPORT &R);
  void TakeChainRecord(const ZEL_REPORT &R);
  void TakeStatus(const ZEL_REPORT &R);
  void TakeTaskSupported(const ZEL_REPORT &R);
  void TakeRequest(const ZEL_REPORT &R);
  void TakeLogName(const ZEL_REPORT &R);
  void TakeLogWritten(const ZEL_REPORT &R);
  void TakeLogError(const ZEL_REPORT &R);
  void Marked(int Mark);
  void Shown(const std::string &Text);
  std::vector<Field> *Fields();
  void EndLine();

  Model M_;
  std::string Line_;
  int Mark_ = 0;
  bool CollectingBytes_ = false;
  enum class Target { None, Field, Initiation, Completion } Target_ = Target::None;
};

std::string RenderJson(const Model &M);
std::string RenderPrometheus(const Model &M);
std::vector<std::string> MetricNames(); // the metrics of RenderPrometheus, in its order
std::string RenderSummary(const Model &M);

// The console's texts line their values up in columns ("Offset      0x09,");
// in one line of prose each run of blanks is one blank.
std::string OneBlankEach(const std::string &Text);

// True when the stored block is a request the firmware has not performed
// since it was written (a valid header with Task bit 7 clear); empty without
// a valid header.
std::optional<bool> Pending(const Model &M);

// The KRM state the block proves: a Feature Support Discovery answer's
// provisioned bit, or a KRM Handler request performed with success (its
// provisioning or unprovisioning done); empty when the block proves neither.
std::optional<bool> KrmProvisioned(const Model &M);

// Whether the stored task failed: true when it was performed and its
// Status, a record's completion or a record's checks are not a success;
// empty while nothing was performed (no valid header, or a request pending).
std::optional<bool> TaskFailed(const Model &M);

// The Monitoring Plugins state of a -s run (zelconfig --check), in the
// order of their exit statuses.
enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
CheckState CheckStateOf(const Model &M);
std::string RenderCheck(const Model &M);

// A task number in the console's form: "0x19".
std::string TaskHex(unsigned Task);

// The model of a run that has just ended with Reports attached: the command
// line comes from Argv, its task and whether the parser accepted it from the
// run state the command left.
const Model &Finish(Collector &Reports, const std::vector<std::u16string> &Argv);

// The document of a finished run: Kind is "json", "prometheus", "summary" or "check".
std::string Render(const Model &M, const std::string &Kind);

// Finish, then Render.
std::string RenderRun(Collector &Reports, const std::vector<std::u16string> &Argv, const std::string &Kind);

// Shared by the renderers.
std::string Utf8(const CHAR8 *Text);
std::string Utf8(const std::u16string &Text);
std::string StatusText(uint32_t Code);
std::string Trimmed(const std::string &Text);

} // namespace zelrender
