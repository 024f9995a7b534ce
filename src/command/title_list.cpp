#include "title_list.h"

#include "text.h"

namespace {

// The stored title carries its terminating null in a 16-bit byte count, so
// it holds at most 32,766 UTF-16 code units before it.
constexpr std::size_t kMaxStoredTitleUnits = 0x7FFE;

}  // namespace

bool TitleList::Next(Record* record, std::string* refusal) {
  refusal->clear();
  if (at_ == bytes_.size()) return false;
  ++number_;
  if (!Split(record, refusal)) return false;
  if (record->name.empty()) {
    *refusal = "the name is empty";
    return false;
  }
  const text::Utf16 title = text::DecodeArgument(record->title);
  if (!text::IsUnicodeText(title)) {
    *refusal = "the title is not valid UTF-8";
    return false;
  }
  if (title.size() > kMaxStoredTitleUnits) {
    *refusal = "the title is longer than 32,766 UTF-16 code units";
    return false;
  }
  return true;
}

bool TitleList::Split(Record* record, std::string* refusal) {
  const std::string_view rest = bytes_.substr(at_);
  if (null_separated_) {
    const std::size_t name_end = rest.find('\0');
    const std::size_t title_end =
        name_end == std::string_view::npos ? name_end : rest.find('\0', name_end + 1);
    if (title_end == std::string_view::npos) {
      // The list ends within the record: a listing cut short, say.
      *refusal = "the list ends before the record's title and its NUL";
      return false;
    }
    record->name = rest.substr(0, name_end);
    record->title = rest.substr(name_end + 1, title_end - name_end - 1);
    at_ += title_end + 1;
    return true;
  }
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) {
    *refusal = "the list ends within the record, before its line feed";
    return false;
  }
  const std::string_view line = rest.substr(0, line_end);
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    *refusal = "no tab between the name and the title";
    return false;
  }
  // Neither can arise in a listing's line form; the NUL form holds both.
  if (line.find('\t', tab + 1) != std::string_view::npos) {
    *refusal = "a second tab (give titles with tabs in the -0 form)";
    return false;
  }
  if (line.find('\0') != std::string_view::npos) {
    *refusal = "a NUL byte (give such names in the -0 form)";
    return false;
  }
  record->name = line.substr(0, tab);
  record->title = line.substr(tab + 1);
  at_ += line_end + 1;
  return true;
}
