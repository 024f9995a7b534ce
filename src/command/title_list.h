// A list of titles to store, in the form a listing prints: NAME, TAB, TITLE,
// LF per record; or, NUL-separated, NAME, NUL, TITLE, NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class TitleList {
 public:
  struct Record {
    std::string_view name;   // the file's name, bytes as the file system takes them
    std::string_view title;  // UTF-8
  };

  TitleList(std::string_view bytes, bool null_separated)
      : bytes_(bytes), null_separated_(null_separated) {}

  // Takes the next record into `record`: true, or false at the end of the
  // list or at a record that cannot be stored as it stands, which `refusal`
  // then names. `number()` is the record's, counted from 1.
  bool Next(Record* record, std::string* refusal);
  std::size_t number() const { return number_; }

 private:
  bool Split(Record* record, std::string* refusal);

  std::string_view bytes_;
  bool null_separated_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
};
