// isatty/TERM, nl_langinfo and TIOCGWINSZ.
#include "platform/console.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kivor {

bool stream_is_terminal(int fd) { return isatty(fd) == 1; }

bool stream_is_vt(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = getenv("TERM");
  return term != nullptr && term[0] != '\0' && strcmp(term, "dumb") != 0;
}

bool locale_is_utf8() {
  // A program starts in the "C" locale, so without this process-wide change nl_langinfo would not
  // report the user's charset.
  setlocale(LC_CTYPE, "");
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
}

int window_columns(int fd) {
  winsize ws{};
  // The ioctl can succeed with 0 columns when the size was never set, so zero counts as unknown
  // too.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return -1;
  return ws.ws_col;
}

bool env_non_empty(const char* name) {
  const char* v = getenv(name);
  // NAME= and an unset NAME both give false.
  return v != nullptr && v[0] != '\0';
}

}  // namespace kivor
