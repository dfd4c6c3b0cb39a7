// The answer of a ZelConfig -s run as a Monitoring Plugins check
// (zelconfig -s --check): one line, "ZELCONFIG STATE - what was read |
// performance data", and the plugin exit status:
//   0 OK        the stored task was performed with Status 0x00, or no
//               request is stored (the variable is absent)
//   1 WARNING   a request is stored that the firmware has not performed yet
//   2 CRITICAL  the task failed (a Status or completion that is not a
//               success) or the block is not valid
//   3 UNKNOWN   the variable cannot be read (or the command line was refused)
// Built from the reports alone, as the other documents are.
#include "render/ZelReportModel.h"

namespace zelrender {

namespace {

constexpr uint32_t kNotFound = 0x0E; // EFI_NOT_FOUND's low 32 bits

const char *const kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// The summary line without the variable's name and the line end.
std::string SummaryText(const Model &M) {
  std::string Line = RenderSummary(M);
  std::string Prefix = Utf8(mZelVariableName) + ": ";
  Line = Line.compare(0, Prefix.size(), Prefix) == 0 ? Line.substr(Prefix.size()) : Line;
  return Line.empty() || Line.back() != '\n' ? Line : Line.substr(0, Line.size() - 1);
}

} // namespace

std::optional<bool> TaskFailed(const Model &M) {
  if (!Pending(M).has_value() || *Pending(M)) {
    return std::nullopt;
  }
  const Field *Status = M.HeaderField(offsetof(ZEL_HEADER, Status));
  bool Failed = Status == nullptr || Status->Value != 0;
  for (const Record &R : M.Records) {
    Failed = Failed || !R.Valid.value_or(true) ||
             (R.Completion && (!R.Completion->Code || *R.Completion->Code != 0));
  }
  return Failed;
}

CheckState CheckStateOf(const Model &M) {
  if (M.Rejected) {
    return CheckState::Unknown;
  }
  if (!M.VariablePresent()) {
    return M.VariableStatus.value_or(0) == kNotFound ? CheckState::Ok : CheckState::Unknown;
  }
  if (!Pending(M).has_value() || !M.Errors.empty()) {
    return CheckState::Critical; // no header, a header that failed its checks, a record not valid
  }
  if (*Pending(M)) {
    return CheckState::Warning;
  }
  return TaskFailed(M).value_or(true) ? CheckState::Critical : CheckState::Ok;
}

std::string RenderCheck(const Model &M) {
  CheckState State = CheckStateOf(M);
  std::string Text;
  if (M.Rejected) {
    Text = "the command line was not accepted";
  } else if (!M.VariablePresent() && State == CheckState::Ok) {
    Text = Utf8(mZelVariableName) + " absent: no request stored";
  } else if (!M.VariablePresent()) {
    Text = Utf8(mZelVariableName) + " cannot be read (" + StatusText(M.VariableStatus.value_or(0)) + ")";
  } else {
    Text = SummaryText(M);
  }
  // '|' opens the performance data: the text keeps none of its own.
  for (char &C : Text) {
    C = C == '|' ? '/' : C;
  }
  std::string Perf = "pending=" + std::to_string(Pending(M).value_or(false) ? 1 : 0) +
                     " task_failed=" + std::to_string(TaskFailed(M).value_or(false) ? 1 : 0) +
                     " errors=" + std::to_string(M.Errors.size()) +
                     " warnings=" + std::to_string(M.Warnings.size()) +
                     " size=" + std::to_string(M.VariableSize.value_or(0)) + "B";
  return std::string("ZELCONFIG ") + kStateNames[static_cast<int>(State)] + " - " + Text + " | " + Perf +
         "\n";
}

} // namespace zelrender
