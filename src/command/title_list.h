// A list of titles to store, in the form a listing prints: NAME, TAB, TITLE,
// LF per record; or, NUL-separated, NAME, NUL, TITLE, NUL. The line form
// also takes a list as an editor saves it: a UTF-8 byte-order mark at its
// start is skipped, CR LF ends a line as LF does, and a blank line is no
// record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class TitleList {
 public:
  struct Record {
    std::string_view name;   // the file's name, bytes as the file system takes them
    std::string_view title;  // UTF-8
  };

  // A last record that the list ends inside (without its line feed, or its
  // title's NUL): a list cut short ends so, and a cut title would store the
  // wrong one, so it is no record.
  struct Cut {
    std::string_view name;  // as far as the list holds it
    // Whether it would be a record but for its line feed or NUL, as where
    // an editor saves a last line without one.
    bool whole = false;
  };

  TitleList(std::string_view bytes, bool null_separated);

  // Whether `bytes`, given in the line form, are UTF-16 (a Windows editor's
  // "Unicode"): they hold a NUL, which no list in the line form does, and
  // start with a UTF-16 byte-order mark or with ASCII and NULs in turn.
  static bool IsUtf16(std::string_view bytes);

  // Takes the next record into `record`: true, or false at the end of the
  // list or at a record that cannot be stored as it stands, which `refusal`
  // then names. `number()` is the record's, counted from 1, and `line()`
  // its line's (blank lines count there, not in `number()`).
  bool Next(Record* record, std::string* refusal);
  std::size_t number() const { return number_; }
  std::size_t line() const { return line_; }
  // Once Next() has returned false without a refusal: the last record where
  // the list ends inside it, numbered `number()`; nothing where the list
  // ends after a whole record.
  const std::optional<Cut>& cut() const { return cut_; }

 private:
  const char* TakeLine(Record* record);
  const char* TakeFields(Record* record);
  void SkipBlankLines();

  std::string_view bytes_;
  bool null_separated_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
  std::size_t line_ = 0;
  std::optional<Cut> cut_;
};
