// Linked into the static release on Linux in place of libstdc++'s default
// terminate handler, which names the exception's type through the C++
// demangler and so brings 40 KB of it into a binary with a size limit.
// What it prints is the same but for the type's name: the exception's
// message, then abort() for the crash report.
#include <cstdlib>
#include <exception>
#include <string_view>

#include <unistd.h>

namespace {

void say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace __gnu_cxx {

// The definition libstdc++'s own eh_terminate.o points std::terminate at;
// with this one present the archive's (and the demangler) stay out.
void __verbose_terminate_handler() {
  if (auto current = std::current_exception()) {
    say("terminate called after throwing an exception\n");
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      say("  what():  ");
      say(e.what());
      say("\n");
    } catch (...) {
    }
  } else {
    say("terminate called without an active exception\n");
  }
  std::abort();
}

}  // namespace __gnu_cxx
