/*
 * Turns the command line into an Options record and builds the help page, both from one table,
 * kLongOptions. ParseOptions checks the encoding of the words, then walks them in order: a known
 * long option runs its row's Apply on the record, and the other words are collected in Command. It
 * judges only the form of the line, so two document options given together or a bad number for
 * --wait still parse and are left visible in the record. HelpText walks the same table, so a new
 * row is both parsed and listed without further code.
 */
#include "zelconfig/ZelconfigOptions.h"

#include "platform/Text.h"
#include "render/ZelReportModel.h"

namespace zelconfig {

namespace {

// A whole number of seconds, 0 to a day; -1 for anything else.
long SecondsOf(const std::string &Text) {
  // The digits are gathered by hand, so a sign, a space or a unit is refused: "10" gives 10, "5s"
  // and "-1" give -1.
  long Seconds = 0;
  for (char C : Text) {
    // The limit is tested before each multiplication, so Seconds is at most 86400 there and cannot
    // overflow however long the text is. With "999999" the value is 99999 when the sixth digit
    // comes, and the loop returns -1.
    if (C < '0' || C > '9' || Seconds > 86400) {
      return -1;
    }
    Seconds = Seconds * 10 + (C - '0');
  }
  // The limit is tested again because the last digit is added after the loop's own test: "86401"
  // leaves the loop with 86401 and is refused here. Empty text never enters the loop and would
  // otherwise count as 0.
  return Text.empty() || Seconds > 86400 ? -1 : Seconds;
}

} // namespace

// Each Apply is a lambda without captures, as the plain function pointer in LongOption requires,
// so it can reach only the record and the value it is given. A Value of nullptr makes the option a
// flag. Defaults named in the help texts, such as 10 seconds for --wait, are typed by hand and
// must be kept equal to the initial values in Options.
const LongOption kLongOptions[] = {
    {"--efivars", "DIR",
     [](Options &O, const std::string &V) {
       O.Efivars = V;
       // Kept apart from the path, because giving the default directory explicitly leaves the same
       // string as giving nothing.
       O.EfivarsGiven = true;
     },
     "the efivarfs directory (default /sys/firmware/efi/efivars); any\n"
     "directory of NAME-guid files holding 4 attribute bytes and the data"},
    {"--reboot", nullptr, [](Options &O, const std::string &) { O.Reboot = true; },
     "where ZelConfig would reset the machine, ask the init system for a\n"
     "clean reboot (systemctl reboot, or reboot without systemd)"},
    {"--no-key-input", nullptr, [](Options &O, const std::string &) { O.NoKeyInput = true; },
     "no key input at all: prompts see no key protocol and\n"
     "never wait; use it in scripts, cron jobs, ssh commands\n"
     "and Ansible tasks"},
    {"--replace-pending", nullptr, [](Options &O, const std::string &) { O.ReplacePending = true; },
     "with -t: replace a stored request that the platform\n"
     "firmware has not performed yet (without it, -t refuses\n"
     "and exits 5)"},
    {"--json", nullptr,
     [](Options &O, const std::string &) {
       // The four document options share Render, so the last one given wins, while RenderGiven
       // counts them all: "--json --check" leaves "check" and a count of 2, which is how a
       // conflict can still be seen after parsing.
       O.Render = "json";
       O.RenderGiven++;
     },
     "print one JSON document on stdout instead of the console\n"
     "text; the log file is written as always. The schema:\n"
     "/usr/share/zelshellcommands/zelconfig.schema.json"},
    {"--prometheus", nullptr,
     [](Options &O, const std::string &) {
       O.Render = "prometheus";
       O.RenderGiven++;
     },
     "with -s: print the status in the Prometheus text exposition\n"
     "format instead of the console text (for node_exporter's\n"
     "textfile collector)"},
    {"--wait", "SECONDS",
     [](Options &O, const std::string &V) {
       // A bad number does not stop the parsing: it is stored as -1, and whoever uses Wait must
       // test for that first.
       O.Wait = SecondsOf(V);
       O.WaitGiven = true;
     },
     "with -t: wait up to SECONDS (default 10) while another\n"
     "zelconfig -t writes the variable, then give up (exit\n"
     "status 6) and write nothing"},
    {"--output", "FILE", [](Options &O, const std::string &V) { O.Output = V; },
     "write what stdout would carry (the document) to FILE\n"
     "instead, whole or not at all: a new file beside it,\n"
     "synced, mode 0644, renamed over it; only when the run\n"
     "ends with status 0, 3 or 4. For root, FILE's directory\n"
     "and its parent must be root's (see zelconfig(8))"},
    {"--summary", nullptr,
     [](Options &O, const std::string &) {
       O.Render = "summary";
       O.RenderGiven++;
     },
     "with -s: print one line instead of the console text: the\n"
     "stored task, performed or pending, its Status and what its\n"
     "record reports; the log file is written as always"},
    {"--list-tasks", nullptr, [](Options &O, const std::string &) { O.ListTasks = true; },
     "list the tasks of -t: their numbers and names, whether\n"
     "they need -p and -e, and the values of -p (no log file,\n"
     "no prompt, no privileges)"},
    {"--check", nullptr,
     [](Options &O, const std::string &) {
       O.Render = "check";
       O.RenderGiven++;
     },
     "with -s: a Monitoring Plugins check: one line, ZELCONFIG\n"
     "OK, WARNING, CRITICAL or UNKNOWN, what was read and\n"
     "performance data; the exit status is the state (see\n"
     "below); the log file is written as always"},
    {"--history", nullptr, [](Options &O, const std::string &) { O.History = true; },
     "print the request history: every request -t wrote, when,\n"
     "by whom, in which boot (needs root; see FILES in zelconfig(8))"},
    {"--version", nullptr, [](Options &O, const std::string &) { O.Version = true; }, "print the version"},
    {"--help", nullptr, [](Options &O, const std::string &) { O.Help = true; }, "this text"},
};
// The count is taken here because the header declares the array without its size, so sizeof works
// on it only after this definition.
const size_t kLongOptionCount = sizeof(kLongOptions) / sizeof(kLongOptions[0]);

bool ParseOptions(const std::vector<std::string> &Args, Options *O, std::string *Error) {
  // A path or a word that is not well-formed UTF-8 is refused whole: decoded
  // loosely, C0 AF would be '/' and a log could land in another directory.
  *Error = host::InvalidUtf8Word(Args, "argument");
  // An empty message means that every word passed. From here Error stays empty unless a mistake is
  // found below.
  if (!Error->empty()) {
    *Error += ": nothing was run";
    return false;
  }
  // An index is used, not a range loop, because an option may also consume the word after it.
  for (size_t I = 0; I < Args.size(); I++) {
    const std::string &Arg = Args[I];
    if (Arg == "--") {
      // The "--" itself is dropped, and the words after it are added to those already collected,
      // so their order is kept: "-s -- --json" gives ZelConfig "-s" and "--json".
      O->Command.insert(O->Command.end(), Args.begin() + static_cast<std::ptrdiff_t>(I) + 1, Args.end());
      break;
    }
    // Single-dash words, plain words, a lone "-" and an empty word all go to ZelConfig unexamined.
    if (Arg.compare(0, 2, "--") != 0) {
      O->Command.push_back(Arg);
      continue;
    }
    // Only the first '=' separates name and value, so "--output=a=b" gives the value "a=b".
    // Without one, Eq is npos and substr takes the whole word as the name.
    size_t Eq = Arg.find('=');
    std::string Name = Arg.substr(0, Eq);
    const LongOption *Found = nullptr;
    for (size_t K = 0; K < kLongOptionCount; K++) {
      // The whole name must match; a shortened form such as "--js" is unknown.
      Found = Name == kLongOptions[K].Name ? &kLongOptions[K] : Found;
    }
    if (Found == nullptr) {
      *Error = "unknown option '" + Name + "' (see zelconfig --help)";
      return false;
    }
    std::string Value;
    if (Found->Value == nullptr) {
      // The test is for the '=' and not for a value after it, so "--json=" is refused too.
      if (Eq != std::string::npos) {
        *Error = "option " + Name + " takes no value";
        return false;
      }
    } else if (Eq != std::string::npos) {
      // May be empty: "--output=" is accepted here with an empty value.
      Value = Arg.substr(Eq + 1);
    } else if (I + 1 < Args.size()) {
      // The next word is taken whatever it looks like, so "--output --json" sets Output to
      // "--json" and does not turn on JSON. The increment keeps the loop from reading the value
      // again as an argument.
      Value = Args[++I];
    } else {
      *Error = "option " + Name + " needs a value";
      return false;
    }
    // Applied at once, so a repeated option keeps its last value, and when a later word is refused
    // the record already holds what came before it.
    Found->Apply(*O, Value);
  }
  // A document is for a script: no prompt ever waits for a key.
  O->NoKeyInput = O->NoKeyInput || !O->Render.empty();
  return true;
}

std::string HelpText() {
  // The text is literal: default paths, option names and exit statuses in it do not follow the
  // constants and must be edited along with them.
  std::string Text = "Usage: zelconfig [OPTIONS] [ZelConfig arguments...]\n"
                     "\n"
                     "Runs the UEFI Shell command ZelConfig from a running Linux system: it reads\n"
                     "and writes the request variable OobVbhTpmData through the kernel's efivarfs.\n"
                     "The arguments are ZelConfig's own (-s, -t TASK, -p INFO, -e DATA, -n, -v,\n"
                     "-z DIR, -h): see 'zelconfig -h' for ZelConfig's help pages. The texts,\n"
                     "the rules and the log file are ZelConfig's; console lines end in LF.\n"
                     "-h, --help, --list-tasks and --version need neither UEFI nor efivarfs.\n"
                     "\n"
                     "Keys: on a terminal the prompts take keys as they are typed and count\n"
                     "down as in the UEFI Shell (ten steps of two seconds). Otherwise stdin's\n"
                     "bytes are the keys; once stdin has ended (at once for /dev/null or a\n"
                     "closed pipe) no key can come and a countdown expires without waiting.\n"
                     "In scripts give --no-key-input. -h to a pipe or file shows every page\n"
                     "at once.\n"
                     "\n"
                     "Logs: ZelConfig's log file goes to the -z directory, else to\n"
                     "/var/log/zelconfig when the run may write there, else to the current\n"
                     "directory. A run that fails says why on stderr in one line.\n"
                     "\n"
                     "Options:\n";
  for (size_t K = 0; K < kLongOptionCount; K++) {
    const LongOption &L = kLongOptions[K];
    // For an option with a value the head reads like "  --wait SECONDS", for a flag just "
    // --json".
    std::string Head = std::string("  ") + L.Name + (L.Value != nullptr ? std::string(" ") + L.Value : "");
    std::string Help = L.Help;
    std::string Indent(22, ' ');
    // Descriptions start at column 22. "  --json" has 8 characters and gets 14 spaces; a head of
    // 22 or more would stand on its own line, with the description indented below it.
    Text += Head + (Head.size() < 22 ? std::string(22 - Head.size(), ' ') : "\n" + Indent);
    for (char C : Help) {
      Text += C;
      if (C == '\n') {
        // Continuation lines get the same indent here, so the table's texts carry only the line
        // break and no padding.
        Text += Indent;
      }
    }
    Text += "\n";
  }
  Text += "\n"
          "Reading (-s) needs no privileges; -t writes the variable and needs root\n"
          "(on a plain --efivars directory, not efivarfs, its owner may write it when\n"
          "no one else may). Every request -t writes is recorded in the request\n"
          "history (/var/lib/zelconfig/requests.log, root's; see --history), and -s\n"
          "then says who wrote the stored request, when, and how many boots ago.\n"
          "zelconfig never resets the machine on its own: where ZelConfig would reset,\n"
          "the run ends (the log written), \"zelconfig: reboot to let the platform\n"
          "firmware perform the request\" is printed on stderr and the exit status is 0.\n"
          "The platform firmware performs the request at the next boot.\n"
          "\n"
          "Exit status, the same with --json, --prometheus and --summary (which, like\n"
          "--check, never wait for a key):\n"
          "  0  the run succeeded: the block was read and analysed (a Status the\n"
          "     firmware reports as failed is data, not an error), the request was\n"
          "     written, or -h; also where ZelConfig would reset\n"
          "  1  the system cannot be used (not booted with UEFI, efivarfs not mounted,\n"
          "     -t without root, a failed reboot)\n"
          "  2  the command line was not accepted: a mistake in zelconfig's options, a\n"
          "     ZelConfig command line with a parser message, a task or -p value that\n"
          "     --list-tasks does not list, or --reboot, --replace-pending or --wait\n"
          "     with -s; nothing was read or written\n"
          "  3  ZelConfig ran and reported an error (the JSON result \"error\"): the\n"
          "     variable absent or unreadable, the block not valid, the request not\n"
          "     written\n"
          "  4  the run succeeded but its log file, or the request history's line,\n"
          "     could not be written\n"
          "  5  -t refused to replace a stored request the firmware has not performed\n"
          "     yet (see --replace-pending)\n"
          "  6  -t: another zelconfig -t held the variable's lock past --wait; nothing\n"
          "     was written\n"
          "  7  writing standard output or standard error failed (a full disk, a\n"
          "     closed file); what was printed is incomplete\n"
          "  128+N  the run was ended by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP,\n"
          "     141 SIGPIPE: the reader of stdout went away): a variable being written\n"
          "     is whole and keeps its immutable flag; at a key prompt (or, for\n"
          "     SIGPIPE, the next console line) the log file keeps what was logged\n"
          "     and a closing line\n"
          "\n"
          "Exit status with --check (the Monitoring Plugins' own):\n"
          "  0  OK: the stored task was performed with Status 0x00, or no request is\n"
          "     stored\n"
          "  1  WARNING: a request is stored that the firmware has not performed yet\n"
          "  2  CRITICAL: the task failed (its Status or its record's completion is\n"
          "     not a success) or the block is not valid\n"
          "  3  UNKNOWN: the variable cannot be read, or the run ended before it was\n"
          "     read (the reason on standard error)\n"
          "\n"
          "Metrics of --prometheus (gauges; their meaning in zelconfig(8)):\n";
  std::string Line = " ";
  for (const std::string &Name : zelrender::MetricNames()) {
    // Names are packed into lines of at most 78 characters and never split. On a line of 60, a
    // name of 17 makes exactly 78 and fits; one of 18 would make 79 and starts the next line.
    if (Line.size() + 1 + Name.size() > 78) {
      Text += Line + "\n";
      Line = " ";
    }
    // The line starts as one space and each name brings its own, which gives the two-space indent
    // of the lists above.
    Line += " " + Name;
  }
  // The loop writes a line only when the next name does not fit, so the last one is still waiting
  // here.
  Text += Line + "\n";
  return Text;
}

} // namespace zelconfig
