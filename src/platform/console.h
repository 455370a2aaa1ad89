// Terminal facts the console reports need: whether a stream is a terminal
// that understands escape sequences, the locale's charset, the window width.
#pragma once

namespace kivor {

// Any terminal, whatever TERM says: image data never goes to one.
bool stream_is_terminal(int fd);
// A terminal whose TERM is set and is not "dumb". fd: 1 or 2.
bool stream_is_vt(int fd);
// After setlocale(LC_CTYPE, ""): true when the charset is UTF-8.
bool locale_is_utf8();
// Columns of the terminal window on fd, or -1 when unknown.
int window_columns(int fd);
// True when the variable exists with a non-empty value.
bool env_non_empty(const char* name);

}  // namespace kivor
