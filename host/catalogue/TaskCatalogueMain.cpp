// zel-task-catalogue [FILE]: writes the task catalogue as JSON to FILE (or
// stdout), for the
// Python code (test fixtures, the fleet layer) that holds its own tables of
// tasks and is checked against this one. The build runs it once and keeps
// the result as task-catalogue.json in the build directory.
//
//   {"tasks": [{"number": 25, "name": "KRM Handler",
//               "record": {"identifier": 6, "length": 5}, "features": 8192,
//               "info": [{"value": 0, "name": "UnProvision KRM", "request_bits": 2, "data": false}, ...],
//               "requests": [{"bit": 1, "label": "KRM Provision", "done": "KRM provisioned"}, ...]},
//              ...]}
//
// "record" is null for a task whose request is the header alone; an empty
// "info" list means the task takes no -p; "data" tells whether that -p value
// needs -e.
#include <cstdio>
#include <string>

#include "ZelShellCommands.h"

namespace {

std::string Quoted(const char *Text) {
  std::string Out = "\"";
  for (const char *C = Text; *C != 0; C++) {
    if (*C == '"' || *C == '\\') {
      Out += '\\';
    }
    Out += *C;
  }
  return Out + "\"";
}

std::string Number(unsigned Value) {
  return std::to_string(Value);
}

std::string TaskObject(const ZEL_TASK &T) {
  std::string Out =
      "    {\"number\": " + Number(T.Number) + ", \"name\": " + Quoted(T.Name) + ",\n     \"record\": ";
  Out += T.Identifier == 0
             ? std::string("null")
             : "{\"identifier\": " + Number(T.Identifier) + ", \"length\": " + Number(T.RecordLength) + "}";
  Out += ", \"features\": " + Number(T.Features) + ",\n     \"info\": [";
  for (unsigned Info = 0; Info < T.OperationCount; Info++) {
    const ZEL_TASK_OPERATION &O = T.Operations[Info];
    Out += std::string(Info ? ",\n              " : "") + "{\"value\": " + Number(Info) +
           ", \"name\": " + Quoted(O.Name) + ", \"request_bits\": " + Number(O.RequestBits) +
           ", \"data\": " + (O.NeedsData ? "true" : "false") + "}";
  }
  Out += "],\n     \"requests\": [";
  for (unsigned Index = 0; Index < T.RequestCount; Index++) {
    const ZEL_TASK_REQUEST &R = T.Requests[Index];
    Out += std::string(Index ? ",\n                  " : "") + "{\"bit\": " + Number(R.Bit) +
           ", \"label\": " + Quoted(R.Label) + ", \"done\": " + Quoted(R.Done) + "}";
  }
  return Out + "]}";
}

} // namespace

int main(int Argc, char **Argv) {
  std::string Out = "{\"tasks\": [\n";
  for (unsigned Index = 0; Index < ZEL_TASK_CATALOGUE_COUNT; Index++) {
    Out += (Index ? ",\n" : "") + TaskObject(kZelTaskCatalogue[Index]);
  }
  Out += "\n]}\n";
  std::FILE *File = Argc > 1 ? std::fopen(Argv[1], "w") : stdout;
  if (File == nullptr) {
    std::perror(Argv[1]);
    return 1;
  }
  bool Written = std::fputs(Out.c_str(), File) >= 0 && std::fflush(File) == 0;
  return (File == stdout || std::fclose(File) == 0) && Written ? 0 : 1;
}
