// The interactive actions and the three ways of stopping a shell.
#include "terminal/actions.h"

#include <signal.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "process/log.h"
#include "terminal/response.h"
#include "terminal/typed_input.h"
#include "unicode/unicode.h"

namespace terminal {
namespace {

// Waits for the output the action caused (written at mark) and answers
// with the current history entry. The result may echo decoded bytes that
// are not UTF-8 (\xff): they are shown as U+FFFD, since a response must be
// UTF-8 to be sent at all. True when the answer came because the shell's
// prompt was back (with untilPrompt).
bool finishAction(terminalSession& t, const terminal::v1::Request& req, const std::string& result, const sendFunc& send,
                  const actionTimings& timings, const inputMark& mark, bool untilPrompt = false) {
  const bool promptBack = t.waitForOutputSettle(timings.settleQuiet, timings.settleMax, mark, untilPrompt);
  const auto lines = t.historyLines(false, req.max_token(), req.truncate_from());
  auto resp =
      newResponse(typeActionFinish, t.name(), req.action_id(), unicode::toValidUTF8(result), statusOf(t.isRunning()));
  setOutput(resp, lines);
  (void)send(resp);
  return promptBack;
}

// One line of printable text: typed with its Enter, it is all the shell
// reads before it shows its prompt again.
bool isOneLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

// Keys for a running command wait until it has taken the terminal from
// the shell's line editor (within limit): typed in the editor's modes they
// would be read unechoed, and an Enter would be a carriage return that ends
// no line for a program that reads lines. The wait is only ever that short
// moment, unless the command is the shell's own reading with its editor.
void awaitCommandHoldsTerminal(terminalSession& t, std::chrono::nanoseconds limit) {
  auto* probe = dynamic_cast<outputProbe*>(&t.ptmx());
  if (probe == nullptr || !t.isRunning()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (probe->ShellEditsLine() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void sendActionError(const terminalSession& t, const terminal::v1::Request& req, std::string_view result,
                     const sendFunc& send) {
  (void)send(errorResponse(t.name(), req.action_id(), result));
}

}  // namespace

void sendLine(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
              const actionTimings& timings) {
  t.touch();
  const auto text = decodeEscaped(req.command());
  // A line typed into an idle shell is answered once its prompt is back.
  const bool idle = !t.isRunning();
  awaitCommandHoldsTerminal(t, timings.commandStartMax);
  const auto mark = t.markInput();
  t.writePTY(text + "\r");  // the Enter key
  const auto keys = t.markKeysTyped();
  // A line the idle shell answered with its prompt left nothing on its
  // input line: the next command need neither clear it nor wait for quiet.
  if (finishAction(t, req, "string '" + text + "\\n' sent to the terminal", send, timings, mark, idle) &&
      isOneLine(text))
    t.forgetKeysTyped(keys);
}

void sendKey(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send, const actionTimings& timings) {
  t.touch();
  const auto data = decodeEscaped(req.command());
  if (data.empty()) {
    sendActionError(t, req, "command must be defined", send);
    return;
  }
  awaitCommandHoldsTerminal(t, timings.commandStartMax);
  const auto mark = t.markInput();
  t.writePTY(data);
  t.markKeysTyped();
  finishAction(t, req, "key '" + data + "' sent to the terminal", send, timings, mark);
}

void sendControl(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
                 const actionTimings& timings) {
  t.touch();
  const std::string command(unicode::trimSpace(req.command()));
  if (unicode::runeCount(command) != 1) {
    sendActionError(t, req, "Control command must be a single character", send);
    return;
  }
  const char ctrl = static_cast<char>(controlByte(unicode::decodeRune(command, 0).rune));
  const auto mark = t.markInput();
  t.writePTYBytes({&ctrl, 1});
  t.markKeysTyped();
  finishAction(t, req, "control '" + command + "' sent to the terminal", send, timings, mark);
}

// A signal, not the interrupt character: typing that waits for room in the
// terminal's input buffer, which a long command still being read keeps
// full, and the kill would wait with it.
void sendInterrupt(terminalSession& t) {
  if (auto* signaler = dynamic_cast<processSignaler*>(&t.ptmx())) (void)signaler->signalForeground(SIGINT);
}

bool killProcessGraceful(terminalSession& t) {
  auto* signaler = dynamic_cast<processSignaler*>(&t.ptmx());
  if (signaler == nullptr) return false;
  if (auto err = signaler->Signal(SIGTERM)) {
    process::logf("terminal {} SIGTERM failed: {}", t.logName(), err.message());
    return false;
  }
  return true;
}

void killProcessForce(terminalSession& t) { (void)t.ptmx().Kill(); }

void killProcess(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
                 const actionTimings& timings) {
  sendInterrupt(t);
  std::this_thread::sleep_for(timings.afterInterrupt);
  if (killProcessGraceful(t)) std::this_thread::sleep_for(timings.afterTerminate);
  killProcessForce(t);
  t.setRunning(false);
  std::this_thread::sleep_for(timings.afterKill);
  const auto lines = t.historyLines(false, req.max_token(), req.truncate_from());
  auto resp = newResponse(typeActionFinish, t.name(), req.action_id(), processKilled, statusIdle);
  setOutput(resp, lines);
  (void)send(resp);
}

}  // namespace terminal
