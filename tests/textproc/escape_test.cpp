#include "textproc/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace textproc {
namespace {

// The kinds of the pieces a scan hands out, one letter each, and the text of
// the printable runs.
struct kindSink {
  std::string kinds;
  void print(std::string_view run) { kinds += "p(" + std::string(run) + ")"; }
  void character(char32_t, std::string_view) { kinds += 'u'; }
  void control(std::string_view) { kinds += 'c'; }
  void csi(std::string_view, std::string_view, char) { kinds += 's'; }
  void osc(std::string_view) { kinds += 'o'; }
  void escape(std::string_view) { kinds += 'e'; }
  void cutShort(escapeKind, std::string_view) { kinds += 'x'; }
};

// After CAN or SUB, and after ST, the scanner is back in its ground state
// whatever was open before: what follows is read as plain text. A prompt
// that begins with them is therefore found after any output.
TEST(ScanTerminalOutput, CancelAndSTEndWhatIsOpen) {
  struct scanCase {
    const char* name;
    std::string text;
    std::string kinds;
  };
  const scanCase cases[] = {
      {"CAN alone is a control character", "\x18$ ", "cp($ )"},
      {"ST alone is an escape", "\x1b\\$ ", "ep($ )"},
      {"a lone ESC", "\x1b\x18$ ", "ep($ )"},
      {"CSI", "\x1b[12;3\x18$ ", "sp($ )"},
      {"CSI by SUB", "\x1b[?25\x1a$ ", "sp($ )"},
      {"escape with intermediates", "\x1b(\x18$ ", "ep($ )"},
      {"command", "\x1b]0;title\x18$ ", "op($ )"},
      {"command, then ST", "\x1b]0;title\x18\x1b\\$ ", "oep($ )"},
      {"control string by ST", "\x1bPq#0;2\x1b\\$ ", "ep($ )"},
      {"control string by CAN", "\x1b_Gf=24\x18$ ", "ep($ )"},
      {"BEL ends a command only", "\x1b^x\x07y\x1b\\$ ", "ep($ )"},
      {"a final ends CSI before CAN", "\x1b[1m\x18$ ", "scp($ )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kindSink sink;
    EXPECT_EQ(scanTerminalOutput(c.text, 0, true, sink), c.text.size());
    EXPECT_EQ(sink.kinds, c.kinds);
  }
}

}  // namespace
}  // namespace textproc
