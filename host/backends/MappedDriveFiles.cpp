/*
 * Shell file names become host paths here by plain text work, without looking at the host's file
 * system. MapDrive fills a table keyed by lower-case drive name, SetCurrentDirectory sets the
 * drive and path that incomplete names start from, and Resolve combines both with the name it is
 * given. A drive must be mapped before names on it resolve: until then Resolve returns an empty
 * string.
 */
#include <filesystem>

#include "backends/HostFiles.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace host {

void MappedDriveFiles::MapDrive(const std::string &Drive, const std::string &HostDir) {
  std::string Name = Lower(Drive);
  if (!Name.empty() && Name.back() == ':') {
    Name.pop_back();
  }
  Drives_[Name] = HostDir;
  if (CurrentDrive_.empty()) {
    CurrentDrive_ = Name;
  }
}

void MappedDriveFiles::SetCurrentDirectory(const std::string &ShellPath) {
  size_t Colon = ShellPath.find(':');
  if (Colon == std::string::npos) {
    // Without a colon only the path changes and the current drive stays.
    CurrentPath_ = ShellPath;
  } else {
    CurrentDrive_ = Lower(ShellPath.substr(0, Colon));
    CurrentPath_ = ShellPath.substr(Colon + 1);
  }
  while (!CurrentPath_.empty() && (CurrentPath_[0] == '\\' || CurrentPath_[0] == '/')) {
    CurrentPath_.erase(0, 1);
  }
}

std::string MappedDriveFiles::Resolve(const std::u16string &ShellName) const {
  std::string Name = Utf16ToUtf8(ShellName);
  std::string Drive = CurrentDrive_;
  std::string Rest = Name;
  bool Absolute = false;
  size_t Colon = Name.find(':');
  if (Colon != std::string::npos) {
    Drive = Lower(Name.substr(0, Colon));
    Rest = Name.substr(Colon + 1);
    Absolute = true;
  }
  if (!Rest.empty() && (Rest[0] == '\\' || Rest[0] == '/')) {
    Absolute = true;
  }
  auto It = Drives_.find(Drive);
  if (It == Drives_.end()) {
    return std::string();
  }
  // A name with a drive or a leading separator ignores the current path.
  std::string Joined = Absolute ? Rest : CurrentPath_ + "\\" + Rest;
  // Walk the components the way the shell does.
  std::vector<std::string> Parts;
  std::string Part;
  auto Flush = [&]() {
    if (Part == "..") {
      if (!Parts.empty()) {
        Parts.pop_back();
      }
    } else if (!Part.empty() && Part != ".") {
      Parts.push_back(Part);
    }
    Part.clear();
  };
  for (char C : Joined) {
    if (C == '\\' || C == '/') {
      Flush();
    } else {
      Part += C;
    }
  }
  // The last component has no separator after it, so it is added here. With fs0 mapped to /mnt and
  // current path "logs", "..\a.txt" is walked as "logs\..\a.txt" and gives /mnt/a.txt.
  Flush();
  fs::path Path(It->second);
  for (const auto &P : Parts) {
    Path /= P;
  }
  return Path.string();
}

} // namespace host
