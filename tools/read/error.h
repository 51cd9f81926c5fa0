// The errors of the reading library. They speak of files and values, never of the command
// line: the verbs above say which option would help.
#pragma once

#include <stdexcept>

namespace drtool {

// Bad input: a missing or damaged file, a file that is not a recording, an unusable value.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value given by the caller that is of the wrong form or out of range: a kind's name, a
// command number, a time zone, a condition on a field. The caller's mistake, not the file's.
class BadValue : public Error {
  public:
    using Error::Error;
};

// A recording whose tables differ from the recorder's (a table's text, an index or a trigger
// of its own) although its columns are there: a lenient open reads it anyway.
class NotAsRecorded : public Error {
  public:
    using Error::Error;
};

// A file that is not SQLite at all (text, another format, or a recording whose first page
// was overwritten), and an SQLite database without the recorder's tables: told apart, since
// only the first may still hold pages of a recording.
class NotSQLite : public Error {
  public:
    using Error::Error;
};
class OtherDatabase : public Error {
  public:
    using Error::Error;
};

}  // namespace drtool
