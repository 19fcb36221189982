// The text of ddsconv's output lines. Names and messages come from outside (file names, text
// read from image files), so each is escaped: one input always gives exactly one line, and a
// terminal never receives a control sequence from them.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Printable text for one line: "\\" for a backslash, "\n", "\r", "\t" for those characters,
// "\xHH" for every other byte of a C0 or C1 control character or DEL, and for every byte that
// is not part of valid UTF-8. Valid printable UTF-8 (the Chinese messages) passes unchanged.
// Without the backslash's own escape, a name holding the two characters \n could not be told
// from one holding a newline.
std::string escape_line(std::string_view text);

// A quoted JSON string (RFC 8259). Controls, DEL and C1 controls become \uXXXX escapes, so the
// line stays one line and safe on a terminal; a byte that is not valid UTF-8 becomes \udcHH, the
// lone surrogate that Python's "surrogateescape" maps back to the same byte (os.fsencode), so
// any file name survives the round trip.
std::string json_string(std::string_view text);

}  // namespace cli
