#include "backends/StreamConsole.h"

#include "platform/Text.h"

namespace host {

StreamConsole::~StreamConsole() {
  if (PendingCr_) {
    Out_ << '\r';
    Out_.flush();
  }
}

void StreamConsole::Write(const CHAR16 *Text) {
  std::u16string Piece(Text);
  if (Ends_ == LineEnds::Lf) {
    // A CR is held back until the next character shows whether it ends a
    // line; the pieces of one line may come in separate calls.
    std::u16string Converted;
    for (char16_t C : Piece) {
      if (PendingCr_ && C != u'\n') {
        Converted += u'\r';
      }
      PendingCr_ = C == u'\r';
      if (!PendingCr_) {
        Converted += C;
      }
    }
    Piece = Converted;
  }
  Out_ << Utf16ToUtf8(Piece);
  Out_.flush();
}

} // namespace host
