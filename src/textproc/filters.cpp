// The two escape-sequence filters, consumers of scanTerminalOutput: each
// copies the pieces it keeps byte for byte, so that what it does not drop
// stays as it was, invalid UTF-8 included.
#include "textproc/filters.h"

#include "textproc/escape.h"

namespace textproc {

namespace {

// Copies every piece to out but the operating-system commands. Until the
// first command it copies nothing: most output holds none, and then the
// text itself is the result.
struct withoutCommands {
  std::string_view text;
  std::string& out;
  bool copying = false;

  void keep(std::string_view piece) {
    if (copying) out.append(piece);
  }
  void print(std::string_view run) { keep(run); }
  void character(char32_t, std::string_view bytes) { keep(bytes); }
  void control(std::string_view byte) { keep(byte); }
  void csi(std::string_view seq, std::string_view, char) { keep(seq); }
  void escape(std::string_view seq) { keep(seq); }
  // A sequence cut short is not one: its ESC stands alone, as the renderer
  // prints it.
  void cutShort(escapeKind, std::string_view rest) { keep(rest.substr(0, 1)); }
  void osc(std::string_view seq) {
    if (copying) return;
    copying = true;
    out.clear();
    out.reserve(text.size());
    out.append(text.substr(0, static_cast<std::size_t>(seq.data() - text.data())));
  }
};

// Copies every piece to out but the CSI sequences; one that the end of the
// text cuts short runs to the end.
struct withoutCSI {
  std::string& out;
  bool cut = false;

  void keep(std::string_view piece) {
    if (!cut) out.append(piece);
  }
  void print(std::string_view run) { keep(run); }
  void character(char32_t, std::string_view bytes) { keep(bytes); }
  void control(std::string_view byte) { keep(byte); }
  void csi(std::string_view, std::string_view, char) {}
  void osc(std::string_view seq) { keep(seq); }
  void escape(std::string_view seq) { keep(seq); }
  void cutShort(escapeKind kind, std::string_view rest) {
    if (kind == escapeKind::csi)
      cut = true;
    else
      keep(rest.substr(0, 1));
  }
};

}  // namespace

std::string filterTerminalOutput(std::string_view text) {
  std::string out;
  if (filterTerminalOutput(text, out).data() == text.data()) out.assign(text);
  return out;
}

// An operating-system command (a window title, for instance) ends at BEL or
// at ESC "\"; without either it runs to the end of the text.
std::string_view filterTerminalOutput(std::string_view text, std::string& scratch) {
  withoutCommands sink{text, scratch};
  scanTerminalOutput(text, 0, true, sink);
  return sink.copying ? std::string_view(scratch) : text;
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  withoutCSI sink{out};
  scanTerminalOutput(s, 0, true, sink);
  return out;
}

}  // namespace textproc
