// The lock every -t holds from before it first reads the variable until
// the run's end, so that one writer at a time reads, writes and sets the
// flags back. On efivarfs it is /run/zelconfig.lock: a variable's file or
// the efivarfs directory could be opened, and so locked, by any user. In a
// plain directory (tests, the simulator, fleet fixtures) it is the
// directory itself. Readers take no lock: a plain directory's variable is
// replaced by a rename, and efivarfs hands over a variable in one read.
#pragma once

#include <ostream>

#include "zelconfig/ZelconfigOptions.h"

namespace zelconfig {

class WriterLock {
public:
  WriterLock() = default;
  ~WriterLock();
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

  // Waits up to O.Wait seconds for the lock of O.Efivars, whose path the
  // user Uid (the caller) must be able to trust. 0 once the lock is held;
  // else the exit status, after one line on Err.
  int Take(const Options &O, unsigned Uid, std::ostream &Err);

  // The store's directory as Take opened it, for the store to use: the
  // lock and the writes reach one directory, never a path resolved twice
  // (a link flipped between two opens cannot make a writer lock one store
  // and write another). -1 before Take.
  int Directory() const { return Dir_; }

private:
  int Fd_ = -1;
  int Dir_ = -1;
};

} // namespace zelconfig
