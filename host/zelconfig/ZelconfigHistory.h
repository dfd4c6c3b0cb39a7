// The request history: one line for every request zelconfig -t wrote, so
// that a later status run can say who wrote the stored request, when, and
// whether the machine has booted since without the firmware acting on it.
//
// The file is root's (mode 0600): /var/lib/zelconfig/requests.log for the
// real efivarfs, DIR/.zelconfig-requests.log for a plain --efivars DIR. Each
// line is one request, its fields separated by one space, each NAME=VALUE
// with VALUE free of blanks:
//   v1 time=2026-12-25T20:41:07Z uid=0 sudo_user=ops boot=<boot id>
//      task=0x19 info=01 data=- digest=<SHA-256 of the block, 64 hex digits>
// (one line; "-" for a value that is not there). The file is opened without
// following a link, must be a regular file of the writer with one link, is
// locked while a line is appended, and is bounded: once a line would take it
// past kHistoryBound bytes it is renamed to NAME.1 (the one older
// generation kept) and a new file begins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "render/ZelReportModel.h"

namespace zelconfig {

constexpr size_t kHistoryBound = 64 * 1024;
constexpr const char *kHistoryDirectory = "/var/lib/zelconfig";
constexpr const char *kHistoryFile = "requests.log";
constexpr const char *kPlainHistoryFile = ".zelconfig-requests.log";
// A plain --efivars directory stands for a machine of its own (a simulated
// host): its boot id is this file's, where it has one.
constexpr const char *kPlainBootIdFile = ".boot_id";
constexpr const char *kBootIdFile = "/proc/sys/kernel/random/boot_id";

struct HistoryEntry {
  std::string Time;     // UTC, 2026-12-25T20:41:07Z
  unsigned Uid = 0;     // the invoking user (the real user id)
  std::string SudoUser; // SUDO_USER, "-" without one
  std::string Boot;     // the boot id of the boot the request was written in
  std::string Task;     // 0x19
  std::string Info;     // -p's value, "-" without one
  std::string Data;     // -e's value, "-" without one
  std::string Digest;   // SHA-256 of the block written

  std::string Line() const;
  static std::optional<HistoryEntry> Parse(const std::string &Line);
};

// A value made safe for a line: letters, digits and . _ - : @ kept, anything
// else (blanks, line ends, '=') replaced by '?'; at most 64 bytes; "-" when empty.
std::string HistoryValue(const std::string &Text);

struct HistoryFile {
  std::string Path;
  size_t Bound = kHistoryBound;
  // write(2), replaced by tests (a full disk).
  std::function<ssize_t(int Fd, const void *Data, size_t Size)> Write;

  // Appends one entry; false with the reason in Why. A line that cannot be
  // written whole is taken back, so that the file holds whole lines only.
  bool Append(const HistoryEntry &Entry, std::string *Why) const;
  // The entries of the older generation and of the file, oldest first; false
  // with the reason when the file exists but cannot be read safely.
  bool Read(std::vector<HistoryEntry> *Entries, std::string *Why) const;
};

// What the history says of the stored block: the newest entry with the
// block's digest (or, for a performed block, the newest request of its
// task): who wrote it and when; for a request still pending in a later boot,
// how many boots the history knows of since. Empty when it says nothing.
std::optional<zelrender::RequestHistory> FindRequest(const std::vector<HistoryEntry> &Entries,
                                                     const std::string &Digest, const std::string &Task,
                                                     bool Pending, const std::string &Boot);

// The boot id in Path's first line ("" when it cannot be read).
std::string ReadBootId(const std::string &Path);

// The time now, UTC, as the history writes it.
std::string HistoryTime();

} // namespace zelconfig
