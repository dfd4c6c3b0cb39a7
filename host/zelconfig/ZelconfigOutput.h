// --output FILE: the document zelconfig would print, written to a file the
// way root may write into a directory others read (node_exporter's textfile
// directory): the directory reached as a log's directory is (no path
// through another user's directory, none others may write in), except that
// the walk may step from another user's directory into one of root's that
// only root may change (Debian's /var/lib/prometheus/node-exporter), and
// then follows no link in a directory another user owns or may write in;
// for root, the directory is root's; a new file beside FILE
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
