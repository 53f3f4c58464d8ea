// File names and name settings holding a NUL character. The system takes a
// name only up to its first NUL, so "o.bin\0.txt" would reach o.bin, a file
// nobody named: such a name is refused before anything is read or written,
// and its message shows the whole name, each NUL written as \0 (the text of
// a message ends at a NUL, and a terminal shows none).
#pragma once

#include <string>

namespace quarlix::files {

inline bool has_nul(const std::string& name) { return name.find('\0') != std::string::npos; }

// `name` as a message shows it: each NUL as the two characters \0.
inline std::string shown_name(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return shown;
}

}  // namespace quarlix::files
