// --output FILE: the document zelconfig would print, written to a file the
// way root may write into a directory others read (node_exporter's textfile
// directory): the directory reached as a log's directory is (no path
// through another user's directory, none others may write in) and, for
// root, owned by root with a parent owned by root; a new file beside FILE
// (O_EXCL, never through a link), written whole, synced, made 0644 and
// renamed over FILE, all through the directory's one descriptor. A link,
// directory or anything else under FILE's name is replaced, never followed
// or entered. FILE keeps its old content on any failure.
#pragma once

#include <ostream>
#include <string>

namespace zelconfig {

// 0 when Text is FILE's content now; else kExitOutput after one line on Err
// (FILE then as it was, no temporary file left).
int WriteOutputFile(const std::string &File, const std::string &Text, std::ostream &Err);

} // namespace zelconfig
