#include "title_list.h"

#include "text.h"

namespace {

// The stored title carries its terminating null in a 16-bit byte count, so
// it holds at most 32,766 UTF-16 code units before it.
constexpr std::size_t kMaxStoredTitleUnits = 0x7FFE;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Why a record's name and title cannot be stored, or nothing.
const char* FieldsRefusal(const TitleList::Record& record) {
  if (record.name.empty()) return "the name is empty";
  const text::Utf16 title = text::DecodeArgument(record.title);
  if (!text::IsUnicodeText(title)) return "the title is not valid UTF-8";
  if (title.size() > kMaxStoredTitleUnits) {
    return "the title is longer than 32,766 UTF-16 code units";
  }
  return nullptr;
}

}  // namespace

TitleList::TitleList(std::string_view bytes, bool null_separated)
    : bytes_(bytes), null_separated_(null_separated) {
  // Some editors start a UTF-8 file with the mark. The NUL form, which
  // programs make, takes any bytes for a name.
  if (!null_separated_ && bytes_.starts_with(kUtf8ByteOrderMark)) at_ = kUtf8ByteOrderMark.size();
}

bool TitleList::IsUtf16(std::string_view bytes) {
  if (bytes.find('\0') == std::string_view::npos) return false;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  if (bytes.size() < 4) return false;
  const auto nul = [&bytes](std::size_t i) { return bytes[i] == '\0'; };
  return (!nul(0) && nul(1) && !nul(2) && nul(3)) || (nul(0) && !nul(1) && nul(2) && !nul(3));
}

bool TitleList::Next(Record* record, std::string* refusal) {
  refusal->clear();
  if (!null_separated_) SkipBlankLines();
  if (at_ == bytes_.size()) return false;
  ++number_;
  const char* fault = null_separated_ ? TakeFields(record) : TakeLine(record);
  if (cut_) return false;
  if (fault == nullptr) fault = FieldsRefusal(*record);
  if (fault == nullptr) return true;
  *refusal = fault;
  return false;
}

void TitleList::SkipBlankLines() {
  while (at_ < bytes_.size()) {
    const std::string_view rest = bytes_.substr(at_);
    if (rest.starts_with('\n')) {
      at_ += 1;
    } else if (rest.starts_with("\r\n")) {
      at_ += 2;
    } else if (rest == "\r") {
      // A blank line cut before its line feed holds nothing of a record.
      at_ += 1;
    } else {
      return;
    }
    ++line_;
  }
}

const char* TitleList::TakeLine(Record* record) {
  const std::string_view rest = bytes_.substr(at_);
  const std::size_t line_end = rest.find('\n');
  const bool ended = line_end != std::string_view::npos;
  std::string_view line = rest.substr(0, line_end);
  at_ += ended ? line_end + 1 : rest.size();
  ++line_;
  // CR LF ends a line as LF does: a title that ends in CR is given in the
  // NUL form, as one with a tab is.
  if (ended && line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t tab = line.find('\t');
  record->name = line.substr(0, tab);
  record->title = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  const char* fault = nullptr;
  if (tab == std::string_view::npos) {
    fault = "no tab between the name and the title";
  } else if (line.find('\t', tab + 1) != std::string_view::npos) {
    // Neither can arise in a listing's line form; the NUL form holds both.
    fault = "a second tab (give titles with tabs in the -0 form)";
  } else if (line.find('\0') != std::string_view::npos) {
    fault = "a NUL byte (give such names in the -0 form)";
  }
  if (!ended) cut_ = Cut{record->name, fault == nullptr && FieldsRefusal(*record) == nullptr};
  return fault;
}

const char* TitleList::TakeFields(Record* record) {
  const std::string_view rest = bytes_.substr(at_);
  const std::size_t name_end = rest.find('\0');
  const std::size_t title_end =
      name_end == std::string_view::npos ? name_end : rest.find('\0', name_end + 1);
  record->name = rest.substr(0, name_end);
  record->title = name_end == std::string_view::npos
                      ? std::string_view()
                      : rest.substr(name_end + 1, title_end - name_end - 1);
  ++line_;
  if (title_end == std::string_view::npos) {
    at_ = bytes_.size();
    cut_ =
        Cut{record->name, name_end != std::string_view::npos && FieldsRefusal(*record) == nullptr};
    return nullptr;
  }
  at_ += title_end + 1;
  return nullptr;
}
