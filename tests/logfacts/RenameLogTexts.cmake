# Copies the log file code (IN) to OUT with its messages reworded: "Log File"
# becomes "Journal File" (and "Log-File", "Log Filename" the same way). A
# renderer that recognised the log's facts by their words would lose them.
file(READ ${IN} Text)
foreach(Word "Log File" "Log-File" "Log Filename")
  string(REPLACE "Log" "Journal" Renamed "${Word}")
  string(REPLACE "${Word}" "${Renamed}" Text "${Text}")
endforeach()
file(WRITE ${OUT} "${Text}")
