/*
 * Tables of input bytes and expected renderings drive processTerminalOutput, which plays terminal
 * output onto a screen of cells and returns the lines that remain, with the history above the
 * screen included. Each TEST builds an array of renderCase values and hands it to expectRenders,
 * which renders every case at its own width and height and tags failures with the case name. A few
 * tests build their input in loops instead. They check that rows written in any order keep their
 * cells, and that the history, the screen and the padding before characters stay bounded however
 * large the counts in the input are.
 */
#include "textproc/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace textproc {
namespace {

// Macros rather than constants, so that adjacent literals join at compile time: CSI "31m" becomes
// the bytes ESC [ 3 1 m in one literal.
#define ESC "\x1b"
#define CSI ESC "["

// One rendering, fed at the given width and height, whose result must match expected byte for
// byte. The cases show that a cols of zero or below turns wrapping off and that a rows below 1
// counts as 1.
struct renderCase {
  const char* name;
  std::string input;
  std::string expected;
  int cols = 500;
  int rows = 24;
};

// The array is taken by reference so that N is deduced. SCOPED_TRACE adds the case name to any
// failure in this pass, and EXPECT_EQ lets the remaining cases run after one fails.
template <std::size_t N>
void expectRenders(const renderCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processTerminalOutput(c.input, c.cols, c.rows), c.expected);
  }
}

TEST(Screen, ControlCharacters) {
  // CR and LF move the cursor without erasing, and so does backspace. NUL shows as nothing, while
  // tab, bell and DEL stay as characters. Rows holding no cells, or only blanks, are dropped from
  // the output, but trailing blanks on a kept line stay. Bytes that are not valid UTF-8 are
  // replaced one by one, so a cut-off three-byte character yields two replacements.
  const renderCase cases[] = {
      {"empty", "", ""},
      {"CR LF", "abc\r\ndef", "abc\ndef"},
      {"rows without cells give no lines", "a\n\n\nb", "a\nb"},
      {"leading line feeds", "\n\nabc", "abc"},
      {"line feed returns to column 0", "ab\ncd", "ab\ncd"},
      {"trailing line feed", "abc\n", "abc"},
      {"carriage return redraws", "progress 10%\rprogress 100%", "progress 100%"},
      {"carriage return keeps the rest", "abcdef\rXY", "XYcdef"},
      {"backspace does not erase", "abc\b\bX", "aXc"},
      {"backspace in column 0", "\b\bX", "X"},
      {"tab is a character", "a\tb", "a\tb"},
      {"bell and DEL are characters",
       "a\x07"
       "b\x7f",
       "a\x07"
       "b\x7f"},
      {"NUL renders as nothing", std::string("a\0b", 3), "ab"},
      {"a line of NULs is blank", std::string("\0\0\nx", 4), "x"},
      {"blank lines are dropped", "a\n   \n\t\nb", "a\nb"},
      {"Unicode blank lines are dropped", "a\n\xe3\x80\x80\xc2\xa0\nb", "a\nb"},
      {"trailing blanks stay", "a  \nb", "a  \nb"},
      {"lone ESC is printed",
       "a" ESC "\x7f"
       "b",
       "a" ESC "\x7f"
       "b"},
      {"ESC at the end", "a" ESC, "a" ESC},
      {"escape sequence cut short at the end", "a" ESC "(", "a" ESC "("},
      {"unterminated CSI is written literally", "ab" CSI "12", "ab" ESC "[12"},
      {"unterminated CSI alone is retained", CSI "1;2", ESC "[1;2"},
      {"CSI spans a line feed", "ab" CSI "1\nCd", "ab d"},
      {"invalid UTF-8",
       "a\xff"
       "b\xe2\x82"
       "c",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c"},
      {"surrogate bytes", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"UTF-8 overwritten", "\xe2\x82\xac\xe2\x82\xac\rx", "x\xe2\x82\xac"},
  };
  expectRenders(cases);
}

TEST(Screen, Wrapping) {
  // At N columns, the character after the Nth starts a new row: "12345" at 3 gives "123" then
  // "45". An SGR before the first cell is written once and not repeated after the wrap. A two-byte
  // character takes one cell, and "ab", CUB, "xyz" at 3 puts x on column 1, y on column 2, and
  // wraps z.
  const renderCase cases[] = {
      {"wraps at cols", "12345", "123\n45", 3},
      {"wrap leaves an empty row", "abc\r\ndef", "abc\ndef", 3},
      {"the wrap waits for the next character", "abcd", "abc\nd", 3},
      {"one column", "ab", "a\nb", 1},
      {"zero turns wrapping off", std::string(600, 'x'), std::string(600, 'x'), 0},
      {"negative turns wrapping off", "12345", "12345", -4},
      {"SGR carried over the wrap", CSI "31mabc", CSI "31mab\nc", 2},
      {"CUF stops at the last column", CSI "5Cxy", "  x\ny", 3},
      {"multi-byte characters wrap as one", "\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\n\xc3\xa9", 2},
      {"wrap inside a run after a movement", "ab" CSI "Dxyz", "axy\nz", 3},
  };
  expectRenders(cases);
}

// Writing the last column leaves the wrap pending until the next printed
// character; returns and movements before it cancel it.
TEST(Screen, PendingWrap) {
  // Traced at 3 columns: after "abc" the cursor waits past column 2. Backspace, CUB, CUU and CUD
  // land on column 2 itself, so X overwrites c. EL keeps the wait, so X starts the next row. A
  // position saved during the wait restores onto column 2 without it.
  const renderCase cases[] = {
      {"full-width redraws stay one line", "\r12345\r67890\r", "67890", 5},
      {"full-width redraws with line feeds", "12345\r\n67890\r\n", "12345\n67890", 5},
      {"backspace steps back onto the last column", "abc\bX", "abX", 3},
      {"CUB from the pending wrap", "abc" CSI "DX", "abX", 3},
      {"CHA cancels it", "abc" CSI "1GX", "Xbc", 3},
      {"CUU steps back onto the last column", "abc\r\ndef" CSI "AX", "abX\ndef", 3},
      {"CUD steps back onto the last column", "abc" CSI "BX", "abc\n  X", 3},
      {"erase in line keeps it", "abc" CSI "KX", "abc\nX", 3},
      {"SGR waits with it", "abc" CSI "31md", "abc\n" CSI "31md", 3},
      {"CUF onto the last column", "ab" CSI "5Cx\ry", "ybx", 3},
      {"a saved position is on the last column", "abc" ESC "7\r\nxy" ESC "8Z", "abZ\nxy", 3},
      {"ED 2 cancels it", "abc" CSI "2Jx", "abc\nx", 3},
      {"without wrapping nothing is pending", "abc\bX", "abX", 0},
  };
  expectRenders(cases);
}

TEST(Screen, Colours) {
  // SGR bytes attach to the next printed cell. A cell overwritten later loses its SGR and takes
  // whatever SGR is pending, while SGRs with no cell after them are dropped. Other CSI sequences
  // between SGRs vanish, and the SGRs join in order. Parameters are kept as written, not
  // normalised, apart from invalid bytes being replaced.
  const renderCase cases[] = {
      {"SGR round trip", CSI "31mred" CSI "0m more", CSI "31mred" CSI "0m more"},
      {"SGR after the last character is dropped", "a" CSI "0m", "a"},
      {"SGR before a line feed goes to the next row", CSI "31m\nb", CSI "31mb"},
      {"sequences concatenate in order", CSI "1m\r" CSI "2J" CSI "31mx", CSI "1m" CSI "31mx"},
      {"other CSI between SGRs", CSI "1m" CSI "?25l" CSI "4mx", CSI "1m" CSI "4mx"},
      {"overwrite loses the colour", CSI "31mab\rX", "Xb"},
      {"overwrite takes the pending SGR", CSI "31ma" CSI "0m\rb", CSI "0mb"},
      {"colour attaches anywhere",
       "abc" CSI "1;1H" CSI "7m"
       "X",
       CSI "7mXbc"},
      {"a line of only an SGR and a blank is kept", CSI "31m \nx", CSI "31m \nx"},
      {"SGR kept byte for byte", CSI "38;5;196;1m!" CSI "m", CSI "38;5;196;1m!"},
      {"bad bytes in an SGR parameter",
       CSI "\xff"
           "mx",
       CSI "\xef\xbf\xbd"
           "mx"},
      // Regression: vim's keyboard modes stayed in the lines as colour.
      {"private markers are no SGR", CSI ">4;2m" CSI "?5ma" CSI "=1m" CSI "<0mb" CSI ">4;m", "ab"},
      {"intermediates are no SGR", CSI "1 ma" CSI "0$mb", "ab"},
      {"SGR around a private one", CSI "31m" CSI ">4;2mx" CSI "0m", CSI "31mx"},
  };
  expectRenders(cases);
}

TEST(Screen, CursorMovement) {
  // A missing count means 1, while an explicit 0 moves nothing for CUU, CUD, CUF and CUB. Negative
  // counts move the other way and stop at row or column 0. CHA and CUP count from 1 and treat 0 as
  // 1. A leading plus is accepted. A private marker, a count past 64 bits or a second part fall
  // back to the default or the first part, so "abc" with CSI ?2D puts X on column 2. Moving past a
  // row's end pads it with blanks.
  const renderCase cases[] = {
      {"CUU", "a\nb" CSI "AX", "aX\nb"},
      {"CUU 0 moves nothing", "a\nb" CSI "0AX", "a\nbX"},
      {"CUU stops at row 0", "a\nb" CSI "9AX", "aX\nb"},
      {"CUU negative moves down", "a" CSI "-1AX", "a\n X"},
      {"CUD", "a" CSI "BX", "a\n X"},
      {"CUD 0", "a" CSI "0BX", "aX"},
      {"CUD negative stops at row 0", "a" CSI "-5BX", "aX"},
      {"CUF", "a" CSI "CX", "a X"},
      {"CUF 5", CSI "5Cx", "     x"},
      {"CUF 0", "a" CSI "0CX", "aX"},
      {"CUF negative stops at column 0", "ab" CSI "-5Cx", "xb"},
      {"CUF does not wrap", "ab" CSI "5Cxy", "abx\ny", 3},
      {"CUF stops at the last column", "ab" CSI "99Cx", "ab  x", 5},
      {"CUB", "abc" CSI "DX", "abX"},
      {"CUB 0", "abc" CSI "0DX", "abcX"},
      {"CUB stops at column 0", "abc" CSI "9DX", "Xbc"},
      {"CHA", "abc" CSI "2GX", "aXc"},
      {"CHA default", "abc" CSI "GX", "Xbc"},
      {"CHA 0", "abc" CSI "0GX", "Xbc"},
      {"CHA past the end", "abc" CSI "5GX", "abc X"},
      {"CUP default", "abc" CSI "Hx", "xbc"},
      {"CUP row and column", CSI "3;5Hx", "    x"},
      {"CUP zeros", "abc\ndef" CSI "0;0HX", "Xbc\ndef"},
      {"CUP row only", "abc\ndef" CSI "2HX", "abc\nXef"},
      {"CUP column only", "abc\ndef" CSI ";3HX", "abX\ndef"},
      {"CUP extra parts ignored", "abc\ndef" CSI "1;2;9fX", "aXc\ndef"},
      {"HVP", "abc\ndef" CSI "2;2fX", "abc\ndXf"},
      {"CUP rows count from the screen's top", "a\nb\nc\nd" CSI "2;1HX", "a\nX\nc\nd"},
      {"parameter with a plus sign", "abc" CSI "+2DX", "aXc"},
      {"parameter that is not a number", "abc" CSI "1;2DX", "abX"},
      {"private parameter", "abc" CSI "?2DX", "abX"},
      {"parameter out of the 64-bit range", "abc" CSI "99999999999999999999DX", "abX"},
      {"cursor column kept over CUU", "abc\nd" CSI "AX", "aXc\nd"},
  };
  expectRenders(cases);
}

TEST(Screen, Erasing) {
  // ED 2 and ED 3 move the screen into the history and home the cursor, so later text starts below
  // it. ED 0 cuts the cursor row at the cursor and drops the rows below. ED 1 empties the rows
  // above, keeping them so row numbers hold, and blanks the cells before the cursor. EL 1 likewise
  // keeps the cell under the cursor. Erased cells carry no SGR, so an erased row drops out, and
  // values other than 0 to 2 change nothing.
  const renderCase cases[] = {
      {"ED 2 moves the screen into the scrollback", "abc" CSI "2Jxyz", "abc\nxyz"},
      {"ED 2 at the end", "abc" CSI "2J", "abc"},
      {"ED 3 like ED 2", "abc\n" CSI "3Jxyz", "abc\nxyz"},
      {"ED 2 homes the cursor",
       "ab\ncd" CSI "2J"
       "X",
       "ab\ncd\nX"},
      {"ED 2 of a blank screen", "  " CSI "2Jx", "x"},
      {"ED 0 cuts the row and drops the rows below", "abc\ndef\nghi" CSI "2;2H" CSI "J", "abc\nd"},
      {"ED 0 explicit", "abc\ndef" CSI "1;1H" CSI "0Jx", "x"},
      {"ED 1 empties the rows above and blanks before the cursor", "abc\ndef\nghi" CSI "2;2H" CSI "1J", " ef\nghi"},
      {"ED 1 keeps row numbers", "abc\ndef" CSI "2;2H" CSI "1J" CSI "1;1HX", "X\n ef"},
      {"ED other value", "abc" CSI "5Jx", "abcx"},
      {"ED on a row not yet created",
       "a" CSI "3B" CSI "J"
       "x",
       "a\n x"},
      {"EL 0", "abcdef" CSI "3D" CSI "K", "abc"},
      {"EL 0 past the end", "abc" CSI "5C" CSI "Kx", "abc     x"},
      {"EL 1 blanks up to the cursor", "abc" CSI "1K", ""},
      {"EL 1 keeps the cell under the cursor", "abcd" CSI "3G" CSI "1K", "  cd"},
      {"EL 2", "abc" CSI "2Kx", "   x"},
      {"EL other value", "abc" CSI "7K", "abc"},
      {"erased cells are not coloured", CSI "31mabc" CSI "1K", ""},
      {"erased colour is gone", CSI "31mabc" CSI "2K\rx", "x"},
  };
  expectRenders(cases);
}

// ESC, intermediate bytes 0x20-0x2F and a final byte 0x30-0x7E are one
// sequence, consumed; operating-system commands run to their terminator.
TEST(Screen, EscapeSequences) {
  // ESC 7 and 8, and CSI s and u without parameters, save and restore the cursor, and a restore
  // with nothing saved goes home. In the apt case the progress row sits at the screen's bottom, so
  // it prints after the lines above it. ESC D moves down keeping the column, and ESC E also
  // returns to column 0. ESC M moves up and, on row 0, adds a row above. Commands end at BEL or
  // ST, control strings only at ST, and one cut short swallows the rest.
  const renderCase cases[] = {
      {"character set after SGR 0 (tput sgr0)", CSI "31mred" CSI "m" ESC "(B normal", CSI "31mred" CSI "m normal"},
      {"keypad modes",
       ESC "="
           "x" ESC ">",
       "x"},
      {"intermediates",
       ESC "#8" ESC " F" ESC "%G"
           "x",
       "x"},
      {"save and restore the cursor", "ab" ESC "7cd\r\nline2" ESC "8X", "abXd\nline2"},
      {"restore without a save goes home", "abc" ESC "8X", "Xbc"},
      {"CSI s and CSI u", "ab" CSI "scd\r\n" CSI "uX", "abXd"},
      {"CSI u with a parameter is no restore", "ab" CSI "scd" CSI ">1uX", "abcdX"},
      {"CSI s with a parameter is no save", "a" CSI "sb" CSI "1;5scd" ESC "8X", "aXcd"},
      {"progress line kept apart (apt)",
       "Unpacking a\r\n" ESC "7" CSI "24;0f"
       "Progress: [ 40%]" ESC "8"
       "Setting up a\r\n",
       "Unpacking a\nSetting up a\nProgress: [ 40%]"},
      {"index keeps the column", "ab" ESC "Dc", "ab\n  c"},
      {"next line", "ab" ESC "Ec", "ab\nc"},
      {"reverse index", "ab\r\ncd" ESC "MX", "abX\ncd"},
      {"reverse index at the top adds a row", "ab" ESC "MX", "  X\nab"},
      {"operating-system command",
       "a" ESC "]0;title\x07"
       "b" ESC "]2;t" ESC "\\c",
       "abc"},
      {"operating-system command cut short", "a" ESC "]0;title", "a"},
      {"device control string", "a" ESC "P+q544e" ESC "\\b", "ab"},
      {"control strings end at ST only", "a" ESC "_Gf=24\x07;" ESC "\\b" ESC "^x\x07" ESC "\\c" ESC "Xy" ESC "\\d",
       "abcd"},
      {"control string cut short", "a" ESC "_Gf=24;", "a"},
      {"CSI cut short with an escape inside", "a" CSI "1" ESC "7", "a" ESC "[1"},
  };
  expectRenders(cases);
}

// CAN and SUB cancel whatever sequence is open and show nothing; ST ends a
// command or control string. A sequence left open by a command's output is
// thus closed by a prompt that begins with them (as tmux shows it).
TEST(Screen, CancelledSequences) {
  const renderCase cases[] = {
      {"CAN and SUB alone",
       "a\x18"
       "b\x1a"
       "c",
       "abc"},
      {"CSI",
       "a" CSI "12\x18"
       "b" CSI "3;4\x1a"
       "c",
       "abc"},
      {"CSI with a final-less SGR",
       "a" CSI "31\x18"
       "b",
       "ab"},
      {"escape with intermediates",
       "a" ESC "(\x18"
       "b" ESC "#\x1a"
       "c",
       "abc"},
      {"lone ESC",
       "a" ESC "\x18"
       "b",
       "ab"},
      {"command",
       "a" ESC "]0;title\x18"
       "b" ESC "]8;;http://x\x1a"
       "c",
       "abc"},
      {"control strings",
       "a" ESC "Pq#0\x18"
       "b" ESC "_G\x1a"
       "c",
       "abc"},
  };
  expectRenders(cases);

  // Whatever is left open, CAN or CAN and ST before a prompt bring it back.
  const char* const open[] = {ESC,       CSI,     CSI "12", CSI "?25", ESC "(", ESC "]0;title", ESC "]8;;http://x",
                              ESC "P+q", ESC "_G"};
  // Each opener is paired with each closer, after a finished line and before a prompt. Each pair
  // must render as "out" and the prompt, so nothing of the opener leaks into the prompt line.
  for (const char* closer : {"\x18", "\x1a", "\x18" ESC "\\"}) {
    for (const char* opened : open) {
      // PrintToString quotes and escapes the control bytes so the trace names the pair readably.
      SCOPED_TRACE(::testing::PrintToString(std::string(opened) + closer));
      EXPECT_EQ(processTerminalOutput(std::string("out\r\n") + opened + closer + "~$ ", 500), "out\n~$ ");
    }
  }
}

TEST(Screen, InsertAndDelete) {
  // CR LF keeps each row starting at column 0. The cursor ends on row 3, after "ghi".
  const std::string three = "abc\r\ndef\r\nghi";
  // IL inserts blank rows at the cursor row and pushes the rows below down. Blank rows drop out of
  // the output, so "IL 2" looks unchanged. DL removes rows and pulls the rest up, and a count of 0
  // counts as 1 for both. ICH shifts cells right, losing those past the last column when wrapping
  // is on. DCH shifts them left. The cursor keeps its column, so x after a huge IL lands on column
  // 1.
  const renderCase cases[] = {
      {"IL", three + CSI "2;2H" CSI "LX", "abc\n X\ndef\nghi"},
      {"IL 2", three + CSI "2;1H" CSI "2L", "abc\ndef\nghi"},
      {"IL 0 counts 1", three + CSI "1;1H" CSI "0Lx", "x\nabc\ndef\nghi"},
      {"IL on an empty screen", "a" CSI "2J" CSI "Lx", "a\nx"},
      {"DL", three + CSI "2;2H" CSI "MX", "abc\ngXi"},
      {"DL more rows than there are", three + CSI "2;1H" CSI "9M", "abc"},
      {"DL then write below", three + CSI "1;1H" CSI "M" CSI "3;1Hx", "def\nghi\nx"},
      {"ICH", "abcdef" CSI "3G" CSI "2@X", "abX cdef"},
      {"ICH loses what passes the last column", "abcdefghij" CSI "3G" CSI "2@", "ab  cdefgh", 10},
      {"ICH without wrapping grows the row", "abcdefghij" CSI "3G" CSI "2@", "ab  cdefghij", 0},
      {"ICH at the end of the row", "ab" CSI "5G" CSI "@X", "ab  X"},
      {"ICH moves colours with their cells", CSI "31mab" CSI "1G" CSI "@", " " CSI "31mab"},
      {"DCH", "abcdef" CSI "3G" CSI "2PX", "abXf"},
      {"DCH past the end of the row", "abc" CSI "2G" CSI "9P", "a"},
      {"DCH 0 counts 1", "abc" CSI "1G" CSI "0P", "bc"},
      {"IL of a whole screen or more empties it", "a" CSI "1000000000Lx", " x"},
  };
  expectRenders(cases);
}

TEST(Screen, OtherSequencesChangeNothing) {
  // Sequences the screen does not act on are consumed and print nothing. In the last case the
  // second [ serves as the final byte, so the m after it prints.
  const renderCase cases[] = {
      {"cursor hidden and shown", CSI "?25lword" CSI "?25h", "word"},
      {"save and restore in place",
       "ab" CSI "s" CSI "u"
       "c",
       "abc"},
      {"status report",
       "a" CSI "6n"
       "b",
       "ab"},
      {"restoring private modes is no scroll region",
       "ab" CSI "?1049r"
       "c",
       "abc"},
      {"device attributes",
       CSI "c" CSI ">0c"
           "x",
       "x"},
      {"window operation",
       CSI "8;24;80t"
           "x",
       "x"},
      {"final right after ESC [", "a" CSI "@b", "ab"},
      {"ESC [ ESC [ ends at the second [", "a" CSI ESC "[mb", "amb"},
  };
  expectRenders(cases);
}

TEST(Screen, RowsWrittenOutOfOrder) {
  // Rows grown in any order keep their cells (the cell storage moves rows about).
  std::string in = CSI "3;1Hccc" CSI "1;1Haaa" CSI "2;1Hbbb";
  // Expected contents of rows 1, 2 and 3. Each pass appends to them exactly what the input writes
  // there.
  std::string a = "aaa", b = "bbb", c = "ccc";
  // Each pass writes at the current end of row 3, then row 1, then row 2, using the 1-based column
  // size+1. The rows grow by k+1, 1 and 2k characters, so their lengths keep crossing one another.
  for (int k = 0; k < 50; ++k) {
    const char ch = static_cast<char>('A' + k % 26);
    in += CSI "3;" + std::to_string(c.size() + 1) + "H" + std::string(k + 1, ch);
    c += std::string(k + 1, ch);
    in += CSI "1;" + std::to_string(a.size() + 1) + "H" + ch;
    a += ch;
    in += CSI "2;" + std::to_string(b.size() + 1) + "H" + std::string(2 * k, ch);
    b += std::string(2 * k, ch);
  }
  // Width 0 turns wrapping off, so each row comes back as one line however long it grows.
  EXPECT_EQ(processTerminalOutput(in, 0), a + "\n" + b + "\n" + c);
}

TEST(Screen, ScrollbackKeepsTheLast2000Lines) {
  std::string in, expected;
  // Odd k ends with ED 2, which moves the screen, holding the lines written since the last ED 2,
  // into the history. Even k ends with a line feed. The expected text keeps only L3000 to L4999,
  // and the final ED 2 leaves an empty screen for "screen".
  for (int k = 0; k < 5000; ++k) {
    in += "L" + std::to_string(k) + (k % 2 ? CSI "2J" : "\n");
    if (k >= 5000 - 2000) expected += "L" + std::to_string(k) + "\n";
  }
  in += "screen";
  expected += "screen";
  // EXPECT_TRUE on == reports only the expression on failure, not the two long strings.
  EXPECT_TRUE(processTerminalOutput(in, 80) == expected);

  // The screen itself is not limited.
  std::string lines;
  for (int k = 0; k < 3000; ++k) lines += std::to_string(k) + "\n";
  // The rendering has no trailing newline, so dropping the last one makes the output equal the
  // input exactly.
  lines.pop_back();
  EXPECT_TRUE(processTerminalOutput(lines, 80) == lines);
}

// Regression: a huge count once made the renderer create that many rows or
// cells; the cursor now stays on the screen, and without wrapping within
// column 9999.
TEST(Screen, HugeMovementsStayBounded) {
  // Without wrapping, the cursor column stops at 9999, so each character in those cases lands
  // after 9999 blanks. At 500 columns, CUF stops at column 499 instead.
  const std::string blanks(9999, ' ');
  // Traces: the most negative CHA lands on column 0, and CUU by it moves down but stops at the
  // bottom row. In the last case, CUD 20000 stops on row 23 and writes x. CUU 20000 goes back to
  // row 0, where y lands on column 1 after the x's column, and the empty rows between drop out.
  const renderCase cases[] = {
      {"CUD", CSI "1000000000Bx", "x"},
      {"CUF", CSI "1000000000Cx", std::string(499, ' ') + "x"},
      {"CUF without wrapping", CSI "1000000000Cx", blanks + "x", 0},
      {"CUP without wrapping", CSI "1000000000;1000000000Hx", blanks + "x", 0},
      {"CHA without wrapping", CSI "9223372036854775807Gx", blanks + "x", 0},
      {"CHA most negative", "ab" CSI "-9223372036854775808Gx", "xb"},
      {"CUU most negative moves down", CSI "-9223372036854775808Ax", "x"},
      {"CUB most negative moves forward", CSI "-9223372036854775808Dx", blanks + "x", 0},
      {"CUD largest", CSI "9223372036854775807B" CSI "9223372036854775807Cx", blanks + "x", 0},
      {"counts beyond 64 bits fall back to 1", CSI "99999999999999999999999Cx", " x"},
      {"real counts render exactly", CSI "999C" CSI "20Bx", std::string(999, ' ') + "x", 0},
      {"movement back into the text", CSI "20000Bx" CSI "20000Ay", " y\nx"},
  };
  expectRenders(cases);
}

// Regression: cursor targets below the last row created rows, so output
// repeating them rendered far larger than it came in (190 KB to 16.8 MB an
// update). Rows now come only from what scrolls and the screen's height,
// as tmux shows these at 24 by 500.
TEST(Screen, BoundedByTheScreen) {
  // Repeats unit n times, building inputs of tens of thousands of far movements.
  const auto times = [](const std::string& unit, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += unit;
    return s;
  };
  std::string lines;
  for (int k = 0; k < 200; ++k) lines += k == 0 ? "x" : "\nx";
  // Each far movement stops on the 24-row screen, so repeating it adds no rows. A line feed on the
  // bottom row scrolls up an empty row, which drops out, giving "". An x then CR LF there scrolls
  // one x into the history per repetition, 200 lines in all.
  const renderCase cases[] = {
      {"cursor down far, then a line feed", times(CSI "99999B\n", 20000), ""},
      {"a position far below, then a character", times(CSI "9999;1Hx", 20000), "x"},
      {"down and forward far, then a character", times(CSI "99999B" CSI "99999Cx", 10000), std::string(499, ' ') + "x"},
      {"down far, a character and a line feed", times(CSI "99999Bx\r\n", 200), lines},
      {"scrolling up far", times(CSI "99999S", 20000) + "x", "x"},
  };
  expectRenders(cases);
}

// Regression: nine bytes of ESC[9999Cx and a line feed made ten thousand
// cells, so 256 KiB of them took gigabytes; without wrapping, the blanks
// before characters are now limited.
TEST(Screen, PaddingStaysBounded) {
  std::string in;
  // Each unit is 9 bytes: CUF 9999 to column 9999, x, then a line feed back to column 0.
  // Unbounded, each line would be 9999 blanks and an x, about 290 MB for 29000 lines.
  for (int k = 0; k < 29000; ++k) in += CSI "9999Cx\n";
  const auto out = processTerminalOutput(in, 0);
  EXPECT_EQ(out.substr(0, 10000), std::string(9999, ' ') + "x");
  // Together with the next bound, this pins the padded output between 2^23 and 2^24 bytes, plus a
  // margin of twice the input.
  EXPECT_LT(out.size(), (std::size_t{1} << 24) + 2 * in.size());
  EXPECT_GT(out.size(), std::size_t{1} << 23);
  // Once the screen is full, characters follow one another.
  const auto last = out.substr(out.rfind('\n') + 1);
  EXPECT_FALSE(last.empty());
  EXPECT_EQ(last.find_first_not_of('x'), std::string::npos);
}

// The screen is a terminal's of the given height: the cursor stays on it,
// and lines scroll into the history above it, all of which is shown.
TEST(Screen, ScreenHeight) {
  // 30 lines each ended by CR LF leave the cursor on an empty 31st row, so the 24-row screen
  // starts at L7. CUP 1;1 and CUU 99 both reach that row, and X overwrites "L" to give X7.
  std::string thirty, thirtyWithX;
  for (int k = 0; k < 30; ++k) {
    thirty += "L" + std::to_string(k) + "\r\n";
    thirtyWithX += (k == 7 ? "X7" : "L" + std::to_string(k)) + (k < 29 ? "\n" : "");
  }
  // At 5 rows, "a" then CUD 99 reaches row 4 and writes b, and a further CUD 99 stays there,
  // giving " bc". At height 0, treated as 1, "a" scrolls into the history and c overwrites b at
  // home. At 2 rows, the saved row 0 ends up holding c, so X follows it.
  const renderCase cases[] = {
      {"CUP counts from the screen's top", thirty + CSI "1;1HX", thirtyWithX},
      {"CUU stops at the screen's top", thirty + CSI "99AX", thirtyWithX},
      {"CUD stops at the bottom row", "a" CSI "99Bb" CSI "99Bc", "a\n bc", 80, 5},
      {"CUP far below lands on the bottom row", CSI "9999;1Hx" CSI "9999;1Hy", "y"},
      {"line feeds at the bottom scroll into the history", "a\r\nb\r\nc\r\nd", "a\nb\nc\nd", 80, 2},
      {"cursor down, then a line feed", CSI "99999B\r\nx" CSI "99999B\r\ny", "x\ny", 80, 3},
      {"the saved cursor is a place on the screen", "a" ESC "7\r\nb\r\nc\r\nd" ESC "8X", "a\nb\ncX\nd", 80, 2},
      {"a height below 1 counts as 1", "a\r\nb" CSI "Hc", "a\nc", 80, 0},
  };
  expectRenders(cases);
}

// Scroll regions (CSI t ; b r) confine scrolling, inserting and deleting
// lines and vertical movement; as in tmux, the normal screen keeps the rows
// that leave a region's top in its history. Checked against tmux.
TEST(Screen, ScrollRegions) {
  const std::string five = "1\r\n2\r\n3\r\n4\r\n5";
  // The first case, traced: screen h,1,2,3,f with region rows 2 to 4 and the cursor on "3". Each
  // CR LF at the region's bottom scrolls rows 2 to 4 up, sending "1" and then "2" to the history.
  // x and y are written on row 4, so the output is 1,2 then h,3,x,y,f. A one-row region is ignored
  // without homing the cursor.
  const renderCase cases[] = {
      {"line feed at the region's bottom scrolls the region", "h\r\n1\r\n2\r\n3\r\nf" CSI "2;4r" CSI "4H\r\nx\r\ny",
       "1\n2\nh\n3\nx\ny\nf", 80, 5},
      {"rows leaving a region at the top go into the history", "1\r\n2\r\n3\r\nbar" CSI "1;3r" CSI "3H\r\nx\r\ny",
       "1\n2\n3\nx\ny\nbar", 80, 4},
      {"reverse index at the region's top", "h\r\n1\r\n2\r\nf" CSI "2;3r" CSI "2H" ESC "Mx", "h\nx\n1\nf", 80, 4},
      {"SU and SD scroll the region", "1\r\n2\r\n3\r\n4" CSI "2;3r" CSI "S" CSI "4;1H" CSI "2Tz", "2\n1\nz", 80, 4},
      {"SU on the whole screen keeps the rows", "a\r\nb\r\nc" CSI "2Sx", "a\nb\nc\n x", 80, 3},
      {"IL pushes rows out at the region's bottom", five + CSI "2;4r" CSI "2H" CSI "L", "1\n2\n3\n5", 80, 5},
      {"DL pulls rows up within the region", five + CSI "2;4r" CSI "2H" CSI "M", "1\n3\n4\n5", 80, 5},
      {"CUU and CUD stop at the region's edges", five + CSI "2;4r" CSI "3H" CSI "9AX" CSI "9BY", "1\nX\n3\n4Y\n5", 80,
       5},
      {"a region of one row is ignored", "abc" CSI "2;2rX", "abcX", 80, 4},
      {"CSI r resets the region and homes", "1\r\n2\r\n3" CSI "1;2r" CSI "rX" CSI "3H\r\n\r\nY", "X\n2\n3\nY", 80, 3},
      {"apt's progress line below the region",
       "a" ESC "7" CSI "0;3r" ESC "8\r\nb\r\nc" ESC "7" CSI "4;0fProgress 50%" ESC "8\r\nd\r\ne" ESC "7" CSI
       "4;0fProgress 90%" ESC "8\r\nf",
       "a\nb\nc\nd\ne\nf\nProgress 90%", 80, 4},
  };
  expectRenders(cases);
}

// While a program is on the alternate screen the rendering shows it, under
// the normal screen's history; once it leaves, its drawing is gone and the
// normal screen shows as it was, with what came after. Checked against tmux.
TEST(Screen, AlternateScreen) {
  // The cursor keeps its place on entering, so ALT lands on column 1 below the history line. 1049
  // also saves and restores the cursor, so c follows "ab", while 47 and 1047 leave it where the
  // alternate screen put it. Rows scrolled or erased on the alternate screen are lost with it.
  // Mode lists are searched for 1049 among other numbers.
  const renderCase cases[] = {
      {"it shows while in use", "before\r\n" CSI "?1049hALT\r\nscreen", "ALT\nscreen"},
      {"leaving it shows the screen as it was", "before\r\n" CSI "?1049hALT\r\nscreen" CSI "?1049lafter",
       "before\nafter"},
      {"the history shows above it", "1\r\n2\r\n3\r\n4" CSI "?1049hALT", "1\n ALT", 80, 3},
      {"1049 restores the cursor", "ab" CSI "?1049h" CSI "5;5Hx" CSI "?1049lc", "abc"},
      {"47 and 1047 keep the cursor where it is", "ab" CSI "?47h\r\n\r\nxy" CSI "?47lc" CSI "?1047hz" CSI "?1047l",
       "ab\n  c"},
      {"lines scrolled off it are gone", CSI "?1049h1\r\n2\r\n3\r\n4" CSI "?1049l", "", 80, 2},
      {"erasing it keeps nothing", CSI "?1049hdrawn" CSI "2Jagain" CSI "?1049lX", "X"},
      {"entering again starts empty", CSI "?1049hfirst" CSI "?1049l" CSI "?1049hsecond", "second"},
      {"modes among others",
       "a" CSI "?1;1049h"
       "b" CSI "?1049;1l",
       "a"},
  };
  expectRenders(cases);
}

}  // namespace
}  // namespace textproc
