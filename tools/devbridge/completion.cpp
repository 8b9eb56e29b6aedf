/*
 * Computes Tab completion for a console line from the usage strings of allCommands(). The typed
 * command's usage is parsed into options and places, and the text before the cursor is split into
 * finished words and an open last word. The place that word falls on picks the candidates: remote
 * or local folder entries, known shells, command names or a literal word. completeLine returns
 * either text to insert or the names to show. consoleSources fills the listings through the
 * bridge, the local file system and the session's shells.
 */
#include "completion.h"

#include <algorithm>
#include <filesystem>

#include "commands.h"

namespace devbridge {
namespace {

// What a place of a usage line holds.
enum class kind { nothing, remotePath, localPath, shell, commandName, text, literal };

// Upper-case names not listed here, such as OFFSET or SIZE, complete to nothing, while a word
// starting with a lower-case letter completes to itself.
kind kindOf(std::string_view placeholder) {
  if (placeholder == "PATH" || placeholder == "FROM" || placeholder == "TO" || placeholder == "REMOTE" ||
      placeholder == "DIR")
    return kind::remotePath;
  if (placeholder == "LOCAL") return kind::localPath;
  if (placeholder == "NAME") return kind::shell;
  if (placeholder == "CMD") return kind::commandName;
  if (placeholder == "COMMAND") return kind::text;
  if (!placeholder.empty() && placeholder[0] >= 'a' && placeholder[0] <= 'z') return kind::literal;
  return kind::nothing;
}

struct place {
  kind what = kind::nothing;
  std::string word;  // the placeholder, or the literal word
};

struct option {
  std::string name;
  std::optional<place> value;
};

// "rm [-r] PATH", "run [-t NAME] [--front] COMMAND", "cat PATH [OFFSET [SIZE]]".
struct grammar {
  std::vector<option> options;
  std::vector<place> positionals;
};

// Skips the command name, strips brackets and dots from each space-separated token and drops "|".
// An option whose bracket stays open takes the next token as its value. In "run [-t NAME]
// [--front] COMMAND", -t gets NAME, --front closes at once and gets none, and COMMAND is a text
// positional; "cat PATH [OFFSET [SIZE]]" gives three positionals.
grammar grammarOf(std::string_view usage) {
  std::vector<std::pair<std::string, bool>> tokens;  // the word, and whether a bracket closed after it
  for (std::size_t pos = usage.find(' '); pos < usage.size();) {
    const auto start = usage.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    pos = std::min(usage.find(' ', start), usage.size());
    auto token = usage.substr(start, pos - start);
    const bool closes = token.find(']') != std::string_view::npos;
    std::string word;
    for (char c : token)
      if (c != '[' && c != ']' && c != '.') word += c;
    if (!word.empty() && word != "|") tokens.emplace_back(word, closes);
  }
  grammar g;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& [word, closes] = tokens[i];
    if (word[0] == '-') {
      option o{word, std::nullopt};
      if (!closes && i + 1 < tokens.size()) {
        ++i;
        o.value = place{kindOf(tokens[i].first), tokens[i].first};
      }
      g.options.push_back(std::move(o));
    } else {
      g.positionals.push_back({kindOf(word), word});
    }
  }
  return g;
}

// The line split as splitWords would, the last word possibly unfinished.
struct scanned {
  std::vector<std::string> words;  // the finished ones
  std::string partial;             // the word under the cursor, decoded
  char quote = 0;                  // the quote still open in it
};

// Outside quotes, a backslash takes the next character literally (a trailing one is dropped) and a
// quote opens. Inside single quotes all is literal, and inside double quotes a backslash escapes
// only " and \. The last word is never pushed but becomes partial, which is empty after a blank;
// e.g. cp "my fi gives words {cp}, partial "my fi" and quote '"'.
scanned scan(std::string_view line) {
  scanned r;
  std::string word;
  bool inWord = false;
  char& q = r.quote;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (q == '\'') {
      if (c == '\'')
        q = 0;
      else
        word += c;
    } else if (q == '"') {
      if (c == '"')
        q = 0;
      else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
        word += line[++i];
      else
        word += c;
    } else if (c == ' ' || c == '\t') {
      if (inWord) r.words.push_back(std::exchange(word, {}));
      inWord = false;
    } else {
      inWord = true;
      if (c == '\\') {
        if (i + 1 < line.size()) word += line[++i];
      } else if (c == '\'' || c == '"') {
        q = c;
      } else {
        word += c;
      }
    }
  }
  r.partial = std::move(word);
  return r;
}

// text as it is typed inside the quote left open (none: 0).
std::string quoted(std::string_view text, char quote) {
  std::string out;
  for (char c : text) {
    if (quote == '"' && (c == '"' || c == '\\')) out += '\\';
    if (quote == 0 && std::string_view(" \t'\"\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

struct candidate {
  std::string word;  // the whole word it completes to
  std::string shown;
  bool folder = false;
};

// Lists the folder that partial names up to its last slash and keeps entries that begin with the
// rest, dot entries only when the rest begins with a dot. Folders get a slash so completion goes
// on inside them: partial "notes/dr" lists "notes" and may offer "notes/drafts/". With no slash
// the folder is "" ("." for the local source).
std::vector<candidate> paths(const scanned& line,
                             const std::function<std::optional<std::vector<entryName>>(const std::string&)>& list) {
  if (!list) return {};
  const auto& partial = line.partial;
  const auto slash = partial.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : partial.substr(0, slash + 1);
  const std::string base = partial.substr(prefix.size());
  std::string folder = prefix;
  if (folder.size() > 1) folder.pop_back();  // "notes/" lists "notes"; "/" stays
  const auto entries = list(folder);
  if (!entries) return {};
  std::vector<candidate> found;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(base) || (e.name[0] == '.' && !base.starts_with('.'))) continue;
    found.push_back({prefix + e.name + (e.folder ? "/" : ""), e.name + (e.folder ? "/" : ""), e.folder});
  }
  return found;
}

std::vector<candidate> words(const std::vector<std::string>& all, std::string_view partial) {
  std::vector<candidate> found;
  for (const auto& w : all)
    if (w.starts_with(partial)) found.push_back({w, w, false});
  return found;
}

std::vector<candidate> candidatesFor(const place& p, const scanned& line, const completionSources& sources) {
  switch (p.what) {
    case kind::remotePath:
      return paths(line, sources.remote);
    case kind::localPath:
      return paths(line, sources.local);
    case kind::shell:
      return words(sources.shells ? sources.shells() : std::vector<std::string>{}, line.partial);
    case kind::literal:
      return words({p.word}, line.partial);
    case kind::commandName: {
      std::vector<std::string> names;
      for (const auto& c : allCommands()) names.emplace_back(c.name);
      return words(names, line.partial);
    }
    case kind::text:
    case kind::nothing:
      break;
  }
  return {};
}

// Where the word under the cursor stands in the command's usage.
std::vector<candidate> candidatesAt(const scanned& line, const completionSources& sources) {
  // Nothing is finished yet, so the word under the cursor is the command name.
  if (line.words.empty()) return candidatesFor({kind::commandName, ""}, line, sources);
  const auto& all = allCommands();
  const auto c = std::find_if(all.begin(), all.end(), [&](const command& x) { return x.name == line.words[0]; });
  if (c == all.end()) return {};
  const auto g = grammarOf(c->usage);
  std::optional<place> value;  // the option before wants a value
  bool optionsEnded = false;
  std::size_t positional = 0;
  bool inText = false;  // COMMAND has begun
  std::vector<std::string> used;
  // Walks the finished words after the name. A word after a value-taking option is that value, and
  // a dash word is an option until "--"; an unknown one is skipped without using up a place. A
  // word landing on COMMAND starts the text, and every later word belongs to it; e.g. in "run -t
  // build ls no", build is NAME and ls starts the text.
  for (std::size_t i = 1; i < line.words.size(); ++i) {
    const auto& w = line.words[i];
    if (value) {
      value.reset();
      continue;
    }
    if (!inText && !optionsEnded && w.size() > 1 && w[0] == '-') {
      if (w == "--") optionsEnded = true;
      const auto o = std::find_if(g.options.begin(), g.options.end(), [&](const option& x) { return x.name == w; });
      if (o != g.options.end()) {
        value = o->value;
        used.push_back(w);
      }
      continue;
    }
    if (inText) continue;
    if (positional < g.positionals.size() && g.positionals[positional].what == kind::text)
      inText = true;
    else
      ++positional;
  }
  // The partial completes in this order: an option's value, a remote path inside the text, an
  // unused option name, then the next place.
  if (value) return candidatesFor(*value, line, sources);
  if (inText) return candidatesFor({kind::remotePath, ""}, line, sources);
  if (!optionsEnded && line.partial.starts_with('-')) {
    std::vector<std::string> names;
    for (const auto& o : g.options)
      if (std::find(used.begin(), used.end(), o.name) == used.end()) names.push_back(o.name);
    return words(names, line.partial);
  }
  if (positional < g.positionals.size()) return candidatesFor(g.positionals[positional], line, sources);
  return {};
}

}  // namespace

// Candidates are sorted and duplicate words are dropped. With one left, its remainder is inserted
// re-quoted, then the open quote is closed and a space added unless it is a folder, so the next
// Tab goes on inside. With several, the prefix they share beyond the typed part is inserted, or
// else their shown names are listed; e.g. "notes/" and "notes.txt" after "no" insert "tes".
completion completeLine(std::string_view lineBeforeCursor, const completionSources& sources) {
  const auto line = scan(lineBeforeCursor);
  auto found = candidatesAt(line, sources);
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) { return a.word < b.word; });
  const auto sameWord = [](const candidate& a, const candidate& b) { return a.word == b.word; };
  found.erase(std::unique(found.begin(), found.end(), sameWord), found.end());
  completion r;
  if (found.empty()) return r;
  if (found.size() == 1) {
    const auto& only = found[0];
    r.insert = quoted(std::string_view(only.word).substr(line.partial.size()), line.quote);
    if (!only.folder) {
      if (line.quote) r.insert += line.quote;
      r.insert += ' ';
    }
    return r;
  }
  // What every candidate begins with.
  std::string_view shared = found[0].word;
  for (const auto& f : found) {
    std::size_t n = 0;
    while (n < shared.size() && n < f.word.size() && shared[n] == f.word[n]) ++n;
    shared = shared.substr(0, n);
  }
  if (shared.size() > line.partial.size()) {
    r.insert = quoted(shared.substr(line.partial.size()), line.quote);
    return r;
  }
  for (const auto& f : found) r.candidates.push_back(f.shown);
  return r;
}

// The remote source sends read_dir with a fresh id and waits two seconds; a failed send, a
// time-out or another reply kind leaves nothing to offer. Each source captures s by reference, so
// it must not outlive the session.
completionSources consoleSources(session& s) {
  completionSources sources;
  sources.remote = [&s](const std::string& folder) -> std::optional<std::vector<entryName>> {
    sandbox::v1::Request request;
    request.set_id(s.nextId());
    request.mutable_read_dir()->set_path(folder);
    if (!s.bridge.send(request)) return std::nullopt;
    const auto reply = s.bridge.awaitResponse(request.id(), std::chrono::seconds(2));
    if (!reply || !reply->has_read_dir()) return std::nullopt;
    std::vector<entryName> names;
    for (const auto& e : reply->read_dir().entries()) names.push_back({e.name(), e.info().is_dir()});
    return names;
  };
  sources.local = [](const std::string& folder) -> std::optional<std::vector<entryName>> {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) return std::nullopt;
    std::vector<entryName> names;
    // is_directory follows links, so a link to a folder is offered as a folder.
    for (const auto& e : it) names.push_back({e.path().filename().string(), e.is_directory(ec)});
    return names;
  };
  sources.shells = [&s] { return std::vector<std::string>(s.shells.begin(), s.shells.end()); };
  return sources;
}

}  // namespace devbridge
