// The history of a terminal session: one entry per command with its
// processed output lines, the last one "current", read back by the view and
// interactive requests.
//
// Model. An entry's lines are shared, not copied: a run hands over the
// rendering it has just sent, and a reader takes the lists it needs under
// the lock and walks them after. Entries beyond 2000, or beyond 64 MiB
// counted by lineBytes, go oldest first; the current entry stays whatever
// its size.
//
// Thread safety: every member may be called from any thread; the lock is
// held for field updates and for copying the list of entries only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process/mutex.h"

namespace terminal {

inline constexpr std::size_t maxTerminalHistory = 2000;   // history entries kept
inline constexpr std::size_t maxHistoryBytes = 64 << 20;  // history bytes kept (see lineBytes), and a view's

class commandHistory {
 public:
  // Replaces the current entry's output when its command is command,
  // otherwise appends an entry; then drops the oldest entries beyond 2000
  // or beyond maxHistoryBytes (never the current one). The lines must not
  // change while the history or a reader of it may hold them.
  void setCurrent(std::string command, std::shared_ptr<const std::vector<std::string>> lines);
  // The output lines of the current entry (full false) or of every entry
  // without the trailing prompts that the next entry repeats (full true),
  // at most maxHistoryBytes of the newest of them, cut to maxToken. grow,
  // when given, is told what the copies will take before they are made (it
  // may wait while the sidecar's replies hold too much).
  std::vector<std::string> lines(bool full, std::int32_t maxToken, std::string_view truncateFrom,
                                 const std::function<void(std::size_t)>& grow = {}) const;
  // Output lines over all entries.
  std::size_t lineCount() const;
  // What the entries hold, counted by lineBytes.
  std::size_t bytes() const;

 private:
  struct entry {
    std::string command;
    std::shared_ptr<const std::vector<std::string>> output;  // shared so that copies are cheap
    std::size_t bytes = 0;                                   // lineBytes over output
  };

  mutable process::mutex mu_;
  std::deque<entry> entries_ GUARDED_BY(mu_);  // oldest first
  std::size_t lineCount_ GUARDED_BY(mu_) = 0;  // lines over all of entries_
  std::size_t bytes_ GUARDED_BY(mu_) = 0;      // bytes over all of entries_
};

// What one history line costs: its text and its string.
std::size_t lineBytes(const std::string& line);

// A prompt line with nothing typed after its separator.
bool isTrailingPrompt(std::string_view line);

}  // namespace terminal
