// The grammar of escape sequences, shared by everything that looks at them
// (the screen renderer, filterTerminalOutput and stripANSI), so that they
// agree on where a sequence starts and ends.
//
// An ESC begins:
// - a CSI sequence: ESC "[", a parameter of any bytes outside 0x40-0x7E
//   (line feeds included), and a final byte in 0x40-0x7E;
// - an operating-system command: ESC "]" up to BEL or ST (ESC "\");
// - a control string: ESC "P" (device control), "X" (start of string), "^"
//   (privacy message) or "_" (application program command), up to ST;
// - any other escape sequence: ESC, intermediate bytes 0x20-0x2F, and a
//   final byte 0x30-0x7E ("ESC 7", "ESC ( B", "ESC =", and ST itself);
// - nothing, when the byte after it can neither continue nor end a
//   sequence (a control character, DEL, a byte of 0x80 or more): the ESC
//   stands alone.
// CAN (0x18) and SUB (0x1A) cancel the sequence in progress, whatever its
// kind, as in terminals: it ends with them, and what follows is read
// afresh. So output that leaves a sequence open (a title without its
// terminator, a lone ESC, "ESC [", "ESC (") is closed by whatever begins
// with CAN or ST, such as the shells' prompts.
// Only ASCII bytes take part, so a scan never splits a UTF-8 sequence.
//
// scanTerminalOutput walks a text with this grammar and hands each piece to
// a consumer, the way a terminal's parser feeds its state: the scanner only
// finds where pieces begin and end, the consumer (the screen renderer, the
// filters, a line clipper) decides what they mean.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "unicode/unicode.h"

namespace textproc {

enum class escapeKind {
  none,    // a lone ESC: end is the byte after it
  csi,     // ESC [ parameter final
  osc,     // ESC ] ... BEL or ESC backslash
  string,  // ESC P, X, ^ or _ ... ESC backslash
  escape,  // ESC intermediates final
};

struct escapeSequence {
  escapeKind kind;
  std::size_t end;  // one past its last byte; the end of the text when not complete
  // False when the text ends first: a CSI or escape sequence without its
  // final byte, a command or control string without its terminator.
  bool complete;
};

// The sequence that begins with the ESC at text[at].
escapeSequence scanEscape(std::string_view text, std::size_t at);

// A final byte of a CSI sequence.
constexpr bool isCSIFinal(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

// CAN or SUB: the last byte of a sequence they cancel.
constexpr bool isCancel(unsigned char b) { return b == 0x18 || b == 0x1a; }

namespace detail {

constexpr bool isPrintableASCII(unsigned char b) { return b >= 0x20 && b < 0x7f; }

// The end of the run of printable ASCII that starts at i, eight bytes at a
// time: most output is such runs.
inline std::size_t printableRunEnd(std::string_view text, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t below = (w - 0x20 * ones) & ~w & highs;  // a byte below 0x20
    const std::uint64_t above = ((w + ones) | w) & highs;        // a byte of 0x7f or more
    if ((below | above) != 0) break;
  }
  while (i < text.size() && isPrintableASCII(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Whether the bytes from i to the end of text are the start of a valid
// UTF-8 character that the end of the text cuts short.
bool isCutUTF8(std::string_view text, std::size_t i);

}  // namespace detail

// Scans text from `from` on and hands each piece to sink, in order:
//   sink.print(run)                a run of printable ASCII
//   sink.character(rune, bytes)    a character of 0x80 or more as decodeRune
//                                  reads it (U+FFFD for a byte that begins none)
//   sink.control(byte)             a C0 control character or DEL, and an ESC
//                                  that begins no sequence (one byte)
//   sink.csi(seq, param, final)    a complete CSI sequence and its parts
//   sink.osc(seq)                  an operating-system command; at the end,
//                                  one without its terminator, to the end
//   sink.escape(seq)               a complete other escape sequence; a control
//                                  string, at the end one without its
//                                  terminator, to the end
//   sink.cutShort(kind, rest)      at the end, a CSI or escape sequence that
//                                  the end cuts short, from its ESC to the
//                                  end; the scan goes on after the ESC
// A sequence that CAN or SUB cancels is handed out as its kind, ending with
// that byte (for a CSI sequence, its final byte): no consumer knows such a
// final, so it has no effect; a lone ESC that they cancel is an escape
// sequence of two bytes. CAN and SUB outside a sequence are control
// characters. Every view points into text. Returns where the scan stopped: the end of
// the text, or, unless atEnd, the start of a piece that the end of the text
// leaves undecided (a sequence or UTF-8 character cut short), which a scan
// of more text starts again from.
template <typename Sink>
std::size_t scanTerminalOutput(std::string_view text, std::size_t from, bool atEnd, Sink& sink) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (detail::isPrintableASCII(b)) {
      const std::size_t end = detail::printableRunEnd(text, i);
      sink.print(text.substr(i, end - i));
      i = end;
    } else if (b == 0x1b) {
      const auto seq = scanEscape(text, i);
      if (!seq.complete && !atEnd) return i;
      const auto whole = text.substr(i, seq.end - i);
      if (seq.kind == escapeKind::osc) {
        sink.osc(whole);
      } else if (seq.kind == escapeKind::string) {
        sink.escape(whole);
      } else if (seq.kind == escapeKind::none) {
        sink.control(text.substr(i, 1));
      } else if (!seq.complete) {
        sink.cutShort(seq.kind, whole);
        i += 1;
        continue;
      } else if (seq.kind == escapeKind::csi) {
        sink.csi(whole, text.substr(i + 2, seq.end - i - 3), text[seq.end - 1]);
      } else {
        sink.escape(whole);
      }
      i = seq.end;
    } else if (b < 0x80) {
      sink.control(text.substr(i, 1));
      ++i;
    } else {
      if (!atEnd && text.size() - i < 4 && detail::isCutUTF8(text, i)) return i;
      const auto d = unicode::decodeRune(text, i);
      sink.character(d.rune, text.substr(i, d.width));
      i += d.width;
    }
  }
  return i;
}

}  // namespace textproc
