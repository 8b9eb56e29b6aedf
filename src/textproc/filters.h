// The escape-sequence filters: raw pseudo-terminal output without its
// operating-system commands, and text without its CSI sequences. Both walk
// the text with the grammar of escape.h, as the screen renderer does.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace textproc {

// text without OSC sequences (ESC ] ... BEL or ESC ] ... ESC \), the other
// escape sequences walked over whole (escape.h). The renderer consumes OSC
// sequences itself in the same way, so it needs no filtered text; the two
// differ only where the removal joins the bytes around a sequence (a lone
// ESC or a UTF-8 lead byte before it), which the renderer takes apart.
std::string filterTerminalOutput(std::string_view text);
// The same without a copy: text itself when it holds no OSC sequence,
// otherwise the filtered text, built in scratch.
std::string_view filterTerminalOutput(std::string_view text, std::string& scratch);

// s without CSI sequences (ESC [ ... final byte 0x40-0x7E); the other
// escape sequences are walked over whole and kept.
std::string stripANSI(std::string_view s);

}  // namespace textproc
