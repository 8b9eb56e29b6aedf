// The grammar of escape sequences, shared by everything that looks at them
// (the screen renderer, filterTerminalOutput and stripANSI), so that they
// agree on where a sequence starts and ends.
//
// An ESC begins:
// - a CSI sequence: ESC "[", a parameter of any bytes outside 0x40-0x7E
//   (line feeds included), and a final byte in 0x40-0x7E;
// - an operating-system command: ESC "]" up to BEL or ESC "\";
// - any other escape sequence: ESC, intermediate bytes 0x20-0x2F, and a
//   final byte 0x30-0x7E ("ESC 7", "ESC ( B", "ESC =");
// - nothing, when the byte after it can neither continue nor end a
//   sequence (a control character, DEL, a byte of 0x80 or more): the ESC
//   stands alone.
// The other control strings (ESC "P", "X", "^" and "_") are escape
// sequences of two bytes here, their text is not skipped: a string without
// its terminator would hide everything after it, the shell's prompt too.
// Only ASCII bytes take part, so a scan never splits a UTF-8 sequence.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace textproc {

enum class escapeKind {
  none,    // a lone ESC: end is the byte after it
  csi,     // ESC [ parameter final
  osc,     // ESC ] ... BEL or ESC backslash
  escape,  // ESC intermediates final
};

struct escapeSequence {
  escapeKind kind;
  std::size_t end;  // one past its last byte; the end of the text when not complete
  // False when the text ends first: a CSI or escape sequence without its
  // final byte, a command without its terminator.
  bool complete;
};

// The sequence that begins with the ESC at text[at].
escapeSequence scanEscape(std::string_view text, std::size_t at);

}  // namespace textproc
