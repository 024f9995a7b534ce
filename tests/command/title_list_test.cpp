// How a list of titles is read: the records it yields, where it stops and
// why, for lists as listings print them and as editors save them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "title_list.h"

namespace {

// A literal's bytes, NULs within it included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps every other byte, including inner NULs
  // that a const char* constructor would stop at.
  return std::string(literal, N - 1);
}

// What reading a whole list gives: each record as "NAME|TITLE@LINE", then
// how it ended: "refused N: WHY", "cut N: NAME (whole)" or "cut N: NAME
// (part)", or "end".
std::vector<std::string> Read(const std::string& bytes, bool null_separated) {
  std::vector<std::string> read;
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  // Next returns false at the end of the list, at a refusal (filling `refusal`), or at a last
  // record that is cut. line() is read while the record is current, so it gives the line that
  // record came from.
  while (list.Next(&record, &refusal)) {
    read.push_back(std::string(record.name) + "|" + std::string(record.title) + "@" +
                   std::to_string(list.line()));
  }
  // number() after the loop is the record the list ended on. In the "no tab" case that is the
  // second record, so the result reads "refused 2".
  const std::string number = std::to_string(list.number());
  // A refusal is reported ahead of cut(), so a fault in the middle of a list shows as the refusal
  // even when the list also ends mid-record.
  if (!refusal.empty()) {
    read.push_back("refused " + number + ": " + refusal);
  } else if (const std::optional<TitleList::Cut>& cut = list.cut()) {
    read.push_back("cut " + number + ": " + std::string(cut->name) +
                   (cut->whole ? " (whole)" : " (part)"));
  } else {
    read.push_back("end");
  }
  return read;
}

struct Case {
  const char* name;
  std::string bytes;
  bool null_separated;
  std::vector<std::string> read;
};

TEST(TitleList, ReadsRecordsAsListedAndAsEditorsSaveThem) {
  // 0x7FFE ASCII bytes are 0x7FFE UTF-16 units, that is 32,766, the longest title accepted; one
  // more byte is refused.
  const std::string longest(0x7FFE, 'x');
  const std::vector<Case> cases = {
      {"as listed", "a.wma\tA\nb c.wma\tCaf\xC3\xA9\n", false,
       {"a.wma|A@1", "b c.wma|Caf\xC3\xA9@2", "end"}},
      {"empty list", "", false, {"end"}},
      {"empty title, longest title", "a\t\nb\t" + longest + "\n", false,
       {"a|@1", "b|" + longest + "@2", "end"}},
      {"CR LF ends a line", "a.wma\tA\r\nb.wma\t\r\n", false, {"a.wma|A@1", "b.wma|@2", "end"}},
      {"CR within a title, and in a name", "a.wma\tA\rB\na\r\tC\n", false,
       {"a.wma|A\rB@1", "a\r|C@2", "end"}},
      {"byte-order mark skipped", "\xEF\xBB\xBF" "a.wma\tA\n", false, {"a.wma|A@1", "end"}},
      {"byte-order mark only at the start", "a.wma\tA\n\xEF\xBB\xBF" "b.wma\tB\n", false,
       {"a.wma|A@1", "\xEF\xBB\xBF" "b.wma|B@2", "end"}},
      {"blank lines, LF and CR LF, between and at the end",
       "\na.wma\tA\n\r\n\nb.wma\tB\r\n\r\n\n", false, {"a.wma|A@2", "b.wma|B@5", "end"}},
      {"blank line cut after its CR", "a.wma\tA\r\n\r", false, {"a.wma|A@1", "end"}},
      {"blank lines only", "\n\r\n\n", false, {"end"}},
      {"a line of spaces is no blank line", "a.wma\tA\n  \n", false,
       {"a.wma|A@1", "refused 2: no tab between the name and the title"}},
      {"no tab", "a.wma\tA\nb.wma B\n", false,
       {"a.wma|A@1", "refused 2: no tab between the name and the title"}},
      {"second tab", "a\tA\tB\n", false,
       {"refused 1: a second tab (give titles with tabs in the -0 form)"}},
      {"NUL in the line form", Bytes("a\tA\0\n"), false,
       {"refused 1: a NUL byte (give such names in the -0 form)"}},
      {"empty name", "\tA\n", false, {"refused 1: the name is empty"}},
      {"title not UTF-8", "a\tcaf\xE9\n", false, {"refused 1: the title is not valid UTF-8"}},
      {"title too long", "a\t" + longest + "y\n", false,
       {"refused 1: the title is longer than 32,766 UTF-16 code units"}},
      {"last line without its line feed", "a.wma\tA\nb.wma\tB", false,
       {"a.wma|A@1", "cut 2: b.wma (whole)"}},
      {"last line without its line feed, after CR", "a.wma\tA\r\nb.wma\tB\r", false,
       {"a.wma|A@1", "cut 2: b.wma (whole)"}},
      {"cut inside the name", "a.wma\tA\nb.w", false, {"a.wma|A@1", "cut 2: b.w (part)"}},
      {"cut inside a character of the title", "a.wma\tA\nb.wma\tCaf\xC3", false,
       {"a.wma|A@1", "cut 2: b.wma (part)"}},
      {"a fault in the middle comes before a cut end", "a\tA\nb\nc\tC", false,
       {"a|A@1", "refused 2: no tab between the name and the title"}},
      {"NUL form", Bytes("a.wma\0A\0b\tc\nd\0T\ti\r\n\0"), true,
       {"a.wma|A@1", "b\tc\nd|T\ti\r\n@2", "end"}},
      {"NUL form: no byte-order mark, blank line or CR LF",
       Bytes("\xEF\xBB\xBF" "a\0A\r\n\0\n\0B\0"), true,
       {"\xEF\xBB\xBF" "a|A\r\n@1", "\n|B@2", "end"}},
      {"NUL form: empty name", Bytes("\0A\0"), true, {"refused 1: the name is empty"}},
      {"NUL form: without the last NUL", Bytes("a\0A\0b\0B"), true,
       {"a|A@1", "cut 2: b (whole)"}},
      {"NUL form: cut inside the name", Bytes("a\0A\0b"), true, {"a|A@1", "cut 2: b (part)"}},
      {"NUL form: cut inside a character of the title", Bytes("a\0A\0b\0\xC3"), true,
       {"a|A@1", "cut 2: b (part)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes, c.null_separated), c.read);
  }
}

TEST(TitleList, TellsAListInUtf16) {
  // A byte-order mark alone does not make a list UTF-16. The cases expect UTF-16 only when NULs
  // also fall in alternate bytes from the start, in the high byte as in "a\0b\0" or the low byte
  // as in "\0a\0b". Two bytes are too few to tell.
  const struct {
    const char* name;
    std::string bytes;
    bool utf16;
  } cases[] = {
      {"little-endian with its mark", Bytes("\xFF\xFE" "a\0\t\0A\0\n\0"), true},
      {"big-endian with its mark", Bytes("\xFE\xFF\0a\0\t\0A\0\n"), true},
      {"NULs not in every other byte from the start", Bytes("ab\0c\0\t\0A\0\n\0"), false},
      {"little-endian without a mark, ASCII first", Bytes("a\0b\0\t\0A\0\n\0"), true},
      {"big-endian without a mark", Bytes("\0a\0b\0\t\0A\0\n"), true},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" "a\tA\n", false},
      {"a mark but no NUL: a name's bytes", "\xFF\xFE" "a\tA\n", false},
      {"a NUL later in a UTF-8 list", Bytes("abc\tA\0\n"), false},
      {"short", Bytes("a\0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TitleList::IsUtf16(c.bytes), c.utf16);
  }
}

}  // namespace
