// The virtual screen: raw pseudo-terminal output replayed into the lines a
// terminal would show, with their colours (SGR sequences kept byte for byte
// before the character they precede).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace textproc {

// Renders text on an empty screen; the lines are joined with "\n", without a
// final line feed; blank lines are dropped. cols < 1 turns wrapping off.
// The result is valid UTF-8 whatever the input. Cursor movements, and the
// blanks they leave before a character, are bounded far beyond anything a
// terminal shows, so that no input exhausts memory (see screen.cpp).
std::string processTerminalOutput(std::string_view text, int cols);

// text without OSC sequences (ESC ] ... BEL or ESC ] ... ESC \).
std::string filterTerminalOutput(std::string_view text);

// s without CSI sequences (ESC [ ... final byte 0x40-0x7E).
std::string stripANSI(std::string_view s);

}  // namespace textproc
