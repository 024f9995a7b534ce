// Every sample file, retitled on a copy, then read back by programs that are
// not ours: ffprobe, mutagen and exiftool must show the new title, ffmpeg
// must decode the same media, and the bytes after the header must be the
// original's.
//
// The files are the sample folder's, where it is present, and a WMA and a
// WMV that ffmpeg writes for the run, so the readers always have real files
// from another writer. Each test covers one title over its share of the
// files: the ASCII and the accented titles go to every file, the others each
// to a third of the sample folder's files (and to both of ffmpeg's), so that
// every file meets three titles and the programs start a bounded number of
// times. One retitling serves every reader; mutagen and exiftool read a whole
// batch per start. A missing reader is left out, and the test then ends as
// skipped (failed under CI=true), naming it, once the other checks have
// passed.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "asf_builder.h"
#include "e2e_support.h"
#include "files.h"
#include "id3_builder.h"
#include "samples.h"
#include "skip.h"
#include "wm_runtime.h"

namespace {

namespace fs = std::filesystem;
using e2e::ProcessResult;

using e2e::FfprobeTitle;
using e2e::kSystemPython;
using e2e::MutagenAvailable;
using e2e::MutagenTitles;
using e2e::MutagenView;

struct TitleCase {
  const char* name;
  std::string title;
  int share;  // -1: every file; else the files whose index % 3 == share
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

const TitleCase kTitleCases[] = {
    {"ascii", "Retitled: plain ASCII", -1},
    {"accented", "Café déjà vu", -1},
    {"cjk", "東京の夜", 0},
    {"emoji", "Night 🌙", 1},
    {"empty", "", 2},
};

struct RetitledCopy {
  fs::path original;
  fs::path copy;
  asf::Bytes original_bytes;
  std::uint64_t inode = 0;  // of the copy before the run
  ProcessResult run;
  std::string label() const { return original.filename().string(); }
};

// Retitles a copy of each sample folder file of the case's share, and of
// each file ffmpeg wrote, in `folder`.
std::vector<RetitledCopy> RetitleCopies(const TitleCase& c, const fs::path& folder) {
  std::vector<fs::path> files;
  const std::vector<fs::path> corpus = asftest::CorpusFiles();
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (c.share < 0 || static_cast<int>(i % 3) == c.share) files.push_back(corpus[i]);
  }
  for (const asftest::SampleFile& sample : asftest::FfmpegSamples()) files.push_back(sample.path);
  std::vector<RetitledCopy> copies;
  for (std::size_t i = 0; i < files.size(); ++i) {
    RetitledCopy entry;
    entry.original = files[i];
    entry.copy = folder / files[i].filename();
    fs::copy_file(files[i], entry.copy);
    fs::permissions(entry.copy, fs::perms::owner_read | fs::perms::owner_write);
    entry.original_bytes = asftest::ReadFileBytes(files[i]);
    entry.inode = e2e::InodeOf(entry.copy);
    entry.run = e2e::RunAsftitle(entry.copy, c.title);
    copies.push_back(std::move(entry));
  }
  return copies;
}

// The program's own side: the old title printed, the new one stored, the
// media untouched, and a second run with the same title printing it and
// changing nothing.
void ExpectRetitled(const RetitledCopy& entry, const std::string& title) {
  EXPECT_EQ(entry.run.exit_code, 0) << entry.run.err;
  const std::optional<std::string> old_title = e2e::ReadHeaderFacts(entry.original_bytes).title;
  if (old_title && !old_title->empty()) {
    EXPECT_EQ(entry.run.out, *old_title + "\n");
  } else {
    // No Content Description title: whatever else the file holds, one line.
    EXPECT_EQ(entry.run.out.find('\n'), entry.run.out.size() - 1) << entry.run.out;
  }
  EXPECT_EQ(entry.run.err, "");

  const asf::Bytes edited = asftest::ReadFileBytes(entry.copy);
  EXPECT_EQ(e2e::ReadHeaderFacts(edited).title, title);
  e2e::ExpectMediaKeptAndSizesRight(entry.original_bytes, edited, entry.label());
  // An in-place write keeps the header's size; a replacement may keep it
  // too, laying the padding out anew.
  if (asftest::HeaderSizeOf(edited) != asftest::HeaderSizeOf(entry.original_bytes)) {
    EXPECT_NE(e2e::InodeOf(entry.copy), entry.inode) << "a header changed size in place";
  }

  const ProcessResult again = e2e::RunAsftitle(entry.copy, title);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, title + "\n");
  EXPECT_EQ(asftest::ReadFileBytes(entry.copy), edited) << "the same title rewrote the file";
}

// The readers' names, for a skip message.
std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

void ExpectFfprobeShows(const RetitledCopy& entry, const std::string& title) {
  const ProcessResult probe = FfprobeTitle(entry.copy);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  if (title.empty()) {
    // ffprobe leaves out an empty tag.
    EXPECT_TRUE(probe.out.empty() || probe.out == "\n") << probe.out;
  } else {
    EXPECT_EQ(probe.out, title + "\n");
  }
}

// Every copy of the title mutagen shows (Title, and title/TITLE where the
// file keeps them) holds the new title.
void ExpectMutagenShows(const MutagenView& view, const std::string& title) {
  EXPECT_EQ(view.error, "");
  bool has_title = false;
  for (const auto& [name, value] : view.titles) {
    EXPECT_EQ(value, title) << "mutagen's " << name;
    has_title = has_title || name == "Title";
  }
  if (!title.empty()) {
    EXPECT_TRUE(has_title) << "mutagen shows no Title";
  }
}

// Writers other than those in the sample folder keep the title in the
// Metadata and Metadata Library objects too; mutagen shows every copy.
TEST(ReadersOnFixtures, MutagenShowsEveryCopyOfTheTitleChanged) {
  if (!MutagenAvailable()) {
    ASFTEST_SKIP() << "mutagen is not importable by " << kSystemPython
                 << " (Debian: python3-mutagen)";
  }
  asftest::FileLayout fixture;
  fixture.content_description = asftest::ContentFields(u"Old");
  fixture.extended_content = {{asftest::StringDescriptor(u"TITLE", u"Old"),
                               asftest::StringDescriptor(u"WM/AlbumTitle", u"Album"),
                               asftest::StringDescriptor(u"title", u"Old")}};
  fixture.metadata = {{asftest::StringRecord(u"Title", u"Old")}};
  fixture.metadata_library = {{asftest::StringRecord(u"Title", u"Stream one", 1),
                               asftest::StringRecord(u"Title", u"Old")}};
  asftest::TempDir folder;
  const fs::path file = folder.path() / "copies.wma";
  asftest::WriteFileBytes(file, asftest::BuildFile(fixture));

  const ProcessResult run = e2e::RunAsftitle(file, "Café 東京 🌙");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Old\n");

  const MutagenView view = MutagenTitles({file}).front();
  EXPECT_EQ(view.error, "");
  // Content Description, two descriptors, the Metadata record and both
  // Metadata Library records.
  EXPECT_EQ(view.titles.size(), 6u);
  for (const auto& [name, value] : view.titles) {
    EXPECT_EQ(value, "Café 東京 🌙") << "mutagen's " << name;
  }
}

// mutagen's own Title records of a stream (stream 1 in the Metadata object,
// stream 2 with a language in the Metadata Library), on files from ffmpeg:
// ffprobe and exiftool show such a record, so every one gets the new title.
TEST(ReadersOnFixtures, TitleRecordsOfEveryStreamAreRetitled) {
  if (!MutagenAvailable()) {
    ASFTEST_SKIP() << "mutagen is not importable by " << kSystemPython
                   << " (Debian: python3-mutagen)";
  }
  if (asftest::FfmpegSamples().empty()) {
    ASFTEST_SKIP() << "ffmpeg (Debian: ffmpeg) is not installed to write the files";
  }
  constexpr const char* kAddStreamTitles = R"(import sys
from mutagen.asf import ASF, ASFUnicodeAttribute
for path in sys.argv[1:]:
    f = ASF(path)
    f.tags.append(("Title", ASFUnicodeAttribute("Stream one", stream=1)))
    f.tags.append(("Title", ASFUnicodeAttribute("Stream two", stream=2, language=1)))
    f.save()
)";
  asftest::TempDir folder;
  std::vector<RetitledCopy> copies;
  std::vector<std::string> argv = {kSystemPython, "-I", "-c", kAddStreamTitles};
  for (const asftest::SampleFile& sample : asftest::FfmpegSamples()) {
    RetitledCopy entry;
    entry.original = sample.path;
    entry.copy = folder.path() / sample.path.filename();
    fs::copy_file(sample.path, entry.copy);
    argv.push_back(entry.copy.string());
    copies.push_back(std::move(entry));
  }
  const ProcessResult added = e2e::Run(argv);
  ASSERT_EQ(added.exit_code, 0) << added.err;

  const std::string title = "Every stream: caf\u00E9";
  for (RetitledCopy& entry : copies) {
    entry.original_bytes = asftest::ReadFileBytes(entry.copy);
    entry.run = e2e::RunAsftitle(entry.copy, title);
    ASSERT_EQ(entry.run.exit_code, 0) << entry.run.err;
    e2e::ExpectMediaKeptAndSizesRight(entry.original_bytes, asftest::ReadFileBytes(entry.copy),
                                      entry.label());
  }
  std::vector<fs::path> files;
  for (const RetitledCopy& entry : copies) files.push_back(entry.copy);
  const std::vector<MutagenView> views = MutagenTitles(files);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(copies[i].label());
    ExpectMutagenShows(views[i], title);
    std::size_t stream_titles = 0;
    for (const auto& [name, value] : views[i].titles) stream_titles += name.find("@stream") != std::string::npos;
    EXPECT_EQ(stream_titles, 2u) << "mutagen shows the stream records";
  }
  std::vector<std::string> missing;
  if (e2e::FindOnPath("ffprobe")) {
    for (const RetitledCopy& entry : copies) {
      SCOPED_TRACE("ffprobe, " + entry.label());
      ExpectFfprobeShows(entry, title);
    }
  } else {
    missing.push_back("ffprobe (Debian: ffmpeg)");
  }
  if (e2e::FindOnPath("exiftool")) {
    // -a: every Title exiftool finds, records of streams included.
    std::vector<std::string> exiftool = {"exiftool", "-a", "-s3", "-ASF:Title"};
    for (const RetitledCopy& entry : copies) {
      SCOPED_TRACE("exiftool, " + entry.label());
      exiftool.resize(4);
      exiftool.push_back(entry.copy.string());
      const ProcessResult shown = e2e::Run(exiftool);
      EXPECT_EQ(shown.exit_code, 0) << shown.err;
      EXPECT_EQ(shown.out, title + "\n" + title + "\n" + title + "\n");
    }
  } else {
    missing.push_back("exiftool (Debian: libimage-exiftool-perl)");
  }
  if (!missing.empty()) {
    ASFTEST_SKIP() << "these readers are not installed and did not check the files: "
                   << Joined(missing);
  }
}

// This exiftool writes a character outside the Basic Multilingual Plane as
// its two UTF-16 halves, each as a three-byte sequence (it does so for files
// we never touched too); joined back here, the code points are compared.
std::string JoinSurrogateHalves(const std::string& text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 5 < text.size() && byte(i) == 0xED && (byte(i + 1) & 0xF0) == 0xA0 &&
        byte(i + 3) == 0xED && (byte(i + 4) & 0xF0) == 0xB0) {
      const char16_t high = static_cast<char16_t>(0xD000 | ((byte(i + 1) & 0x3F) << 6) |
                                                  (byte(i + 2) & 0x3F));
      const char16_t low = static_cast<char16_t>(0xD000 | ((byte(i + 4) & 0x3F) << 6) |
                                                 (byte(i + 5) & 0x3F));
      joined += e2e::Utf8(std::u16string{high, low});
      i += 5;
    } else {
      joined.push_back(text[i]);
    }
  }
  return joined;
}

// One exiftool start for all the files: the ASF Title it shows for each
// path ("-" for none).
std::map<std::string, std::string> ExiftoolTitles(const std::vector<RetitledCopy>& copies) {
  // -T: one tab-separated line per file, "-" for a tag the file lacks.
  std::vector<std::string> argv = {"exiftool", "-T", "-f", "-FilePath", "-ASF:Title"};
  for (const RetitledCopy& entry : copies) argv.push_back(entry.copy.string());
  const ProcessResult read = e2e::Run(argv);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  std::map<std::string, std::string> shown;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) shown[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return shown;
}

void ExpectExiftoolShows(const std::map<std::string, std::string>& shown,
                         const RetitledCopy& entry, const std::string& title) {
  const auto found = shown.find(entry.copy.string());
  ASSERT_NE(found, shown.end()) << "exiftool gave no line for this file";
  if (title.empty()) {
    EXPECT_TRUE(found->second.empty() || found->second == "-") << found->second;
  } else {
    EXPECT_EQ(JoinSurrogateHalves(found->second), title);
  }
}

// Every outside reader shows `title` on every copy: ffprobe, mutagen (every
// copy it shows) and exiftool, each started once per batch where it can be.
// ffprobe skips the copies marked in `ffprobe_skips`, where given. Returns
// the readers that are missing.
std::vector<std::string> ExpectReadersShow(const std::vector<RetitledCopy>& copies,
                                           const std::string& title,
                                           const std::vector<bool>& ffprobe_skips = {}) {
  std::vector<std::string> missing;
  if (e2e::FindOnPath("ffprobe")) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
      SCOPED_TRACE("ffprobe, " + copies[i].label());
      if (ffprobe_skips.empty() || !ffprobe_skips[i]) ExpectFfprobeShows(copies[i], title);
    }
  } else {
    missing.push_back("ffprobe (Debian: ffmpeg)");
  }
  if (MutagenAvailable()) {
    std::vector<fs::path> files;
    for (const RetitledCopy& entry : copies) files.push_back(entry.copy);
    const std::vector<MutagenView> views = MutagenTitles(files);
    for (std::size_t i = 0; i < copies.size(); ++i) {
      SCOPED_TRACE("mutagen, " + copies[i].label());
      ExpectMutagenShows(views[i], title);
    }
  } else {
    missing.push_back(std::string("mutagen for ") + kSystemPython + " (Debian: python3-mutagen)");
  }
  if (e2e::FindOnPath("exiftool")) {
    const std::map<std::string, std::string> shown = ExiftoolTitles(copies);
    for (const RetitledCopy& entry : copies) {
      SCOPED_TRACE("exiftool, " + entry.label());
      ExpectExiftoolShows(shown, entry, title);
    }
  } else {
    missing.push_back("exiftool (Debian: libimage-exiftool-perl)");
  }
  return missing;
}

// One MD5 per decoded stream. A single MD5 over all streams (-f md5) hashes
// them in the order ffmpeg interleaves their frames, which varies from run to
// run on files with several streams, untouched ones too.
ProcessResult DecodedMd5(const fs::path& file) {
  return e2e::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0", "-f",
                   "streamhash", "-hash", "md5", "-"});
}

bool Decoded(const ProcessResult& decode) {
  return decode.exit_code == 0 && decode.out.find("MD5=") != std::string::npos;
}

void ExpectSameDecodedMedia(const RetitledCopy& entry) {
  const ProcessResult before = DecodedMd5(entry.original);
  if (!Decoded(before)) {
    std::cout << "[ NOTE     ] " << entry.label()
              << ": ffmpeg cannot decode the original, so its media is not compared: "
              << before.err << "\n";
    return;
  }
  const ProcessResult after = DecodedMd5(entry.copy);
  EXPECT_TRUE(Decoded(after)) << "exit " << after.exit_code << ": " << after.err;
  EXPECT_EQ(after.out, before.out);
}

class CorpusRetitle : public testing::TestWithParam<TitleCase> {};

TEST_P(CorpusRetitle, EveryReaderShowsTheNewTitleAndTheMediaIsKept) {
  const std::string& title = GetParam().title;
  asftest::TempDir folder;
  const std::vector<RetitledCopy> copies = RetitleCopies(GetParam(), folder.path());
  for (const RetitledCopy& entry : copies) {
    SCOPED_TRACE(entry.label());
    ExpectRetitled(entry, title);
  }

  std::vector<std::string> missing = ExpectReadersShow(copies, title);
  if (e2e::FindOnPath("ffmpeg")) {
    for (const RetitledCopy& entry : copies) {
      SCOPED_TRACE("ffmpeg, " + entry.label());
      ExpectSameDecodedMedia(entry);
    }
  } else {
    missing.push_back("ffmpeg (Debian: ffmpeg)");
  }
  if (asftest::FfmpegSamples().empty() && e2e::FindOnPath("ffmpeg")) {
    missing.push_back("the files ffmpeg could not write");
  }

  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    ASFTEST_SKIP() << "these readers are not installed and did not check the files: " << names;
  }
}

INSTANTIATE_TEST_SUITE_P(Titles, CorpusRetitle, testing::ValuesIn(kTitleCases),
                         [](const testing::TestParamInfo<TitleCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// An environment variable set, or unset, for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The loops over the real files take the sample folder's and ffmpeg's: with
// no sample folder they would shrink to ffmpeg's unseen, so under CI=true a
// missing folder fails them; elsewhere it leaves them ffmpeg's files.
TEST(SampleFolder, AMissingOneFailsUnderCiAndLeavesNoFilesElsewhere) {
  const ScopedVariable folder("ASFTITLE_CORPUS_DIR", "/nonexistent/asftitle-samples");
  {
    const ScopedVariable ci("CI", "true");
    EXPECT_THROW(asftest::CorpusFiles(), std::runtime_error);
  }
  const ScopedVariable ci("CI", nullptr);
  EXPECT_TRUE(asftest::CorpusFiles().empty());
}

// --- Files from the wild: cut short after the header, miscounted or repeated --

// How a file from the wild differs from the one it was made from; false
// where the change does not apply to the file.
struct WildChange {
  const char* name;
  bool (*apply)(asf::Bytes& file);
};

bool CutAfterHeader(asf::Bytes& file, std::size_t extra) {
  const std::size_t length = asftest::HeaderSizeOf(file) + extra;
  if (length >= file.size()) return false;
  file.resize(length);
  return true;
}

bool CountOneMore(asf::Bytes& file) {
  asftest::PutLe(file, 24, 4, asftest::GetLe(file, 24, 4) + 1);
  return true;
}

// Eight zero bytes after File Properties' fixed fields, every size grown to
// hold them.
bool LargerFileProperties(asf::Bytes& file) {
  const auto at = asftest::FindChild(file, asftest::guid_text::kFileProperties);
  if (!at) return false;
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(*at + 104), 8, 0);
  for (const std::size_t size_field : {std::size_t{16}, *at + 16, *at + 40}) {
    asftest::PutLe(file, size_field, 8, asftest::GetLe(file, size_field, 8) + 8);
  }
  return true;
}

const WildChange kWildChanges[] = {
    // As a partial download or a copy to a full disk leaves a file.
    {"cut_within_the_media",
     [](asf::Bytes& f) { return CutAfterHeader(f, (f.size() - asftest::HeaderSizeOf(f)) / 2); }},
    {"cut_after_the_header", [](asf::Bytes& f) { return CutAfterHeader(f, 0); }},
    {"cut_within_the_data_object", [](asf::Bytes& f) { return CutAfterHeader(f, 30); }},
    {"count_one_more", CountOneMore},
    {"count_one_less",
     [](asf::Bytes& f) {
       const std::uint64_t count = asftest::GetLe(f, 24, 4);
       asftest::PutLe(f, 24, 4, count - 1);
       return count > 0;
     }},
    {"extension_data_size_wrong",
     [](asf::Bytes& f) {
       const auto at = asftest::FindChild(f, asftest::guid_text::kHeaderExtension);
       if (at) asftest::PutLe(f, *at + 42, 4, asftest::GetLe(f, *at + 42, 4) + 1);
       return at.has_value();
     }},
    {"cut_and_miscounted",
     [](asf::Bytes& f) { return CountOneMore(f) && CutAfterHeader(f, 1000); }},
    // Still being written: the Data object's size is not yet known.
    {"data_size_unknown",
     [](asf::Bytes& f) {
       asftest::PutLe(f, asftest::HeaderSizeOf(f) + 16, 8, 0);
       return true;
     }},
    {"reserved2_not_2",
     [](asf::Bytes& f) {
       f[29] = 0;
       return true;
     }},
    {"file_properties_larger", LargerFileProperties},
    {"content_description_twice",
     [](asf::Bytes& f) {
       return asftest::RepeatChild(f, asftest::guid_text::kContentDescription).has_value();
     }},
};

// Short files written by ffmpeg with -t, when it is installed: an audio and
// a video file, titled by ffmpeg.
std::vector<fs::path> FilesFromFfmpeg(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!e2e::FindOnPath("ffmpeg")) return files;
  const std::vector<std::pair<std::string, std::vector<std::string>>> outputs = {
      {"ffmpeg-audio.wma", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "wmav2"}},
      {"ffmpeg-video.wmv",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
        "sine=duration=3", "-c:v", "wmv2", "-c:a", "wmav2"}},
  };
  for (const auto& [name, input] : outputs) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    for (const std::string& argument : {std::string("-metadata"), std::string("title=Made by ffmpeg"),
                                        std::string("-t"), std::string("2"), (folder / name).string()}) {
      argv.push_back(argument);
    }
    const ProcessResult made = e2e::Run(argv);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    if (made.exit_code == 0) files.push_back(folder / name);
  }
  return files;
}

// What the outside readers made of a file before it was retitled.
struct ReadBefore {
  bool ffprobe = false;
  bool mutagen = false;
  bool exiftool = false;  // it showed a title
};

// Real files and files from ffmpeg, each cut short, miscounted or with a
// repeated object: the program retitles every one (the old title printed,
// the new one read back, the bytes after the header unchanged), and each
// outside reader that could read a file before shows the new title after.
TEST(WildFiles, CutShortMiscountedOrRepeatedCopiesAreRetitledForEveryReader) {
  asftest::TempDir sources_folder;
  asftest::TempDir folder;
  std::vector<fs::path> sources = asftest::CorpusFiles();
  const std::vector<fs::path> from_ffmpeg = FilesFromFfmpeg(sources_folder.path());
  sources.insert(sources.end(), from_ffmpeg.begin(), from_ffmpeg.end());
  if (sources.empty()) {
    ASFTEST_SKIP() << "no sample files in " << asftest::CorpusDir().string()
                 << " and no ffmpeg (Debian: ffmpeg) to write some";
  }

  // Every change goes to every file from ffmpeg, and one change in turn to
  // each real file (tests/editor cuts every real file).
  std::vector<RetitledCopy> copies;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const bool from_ffmpeg_file = i >= sources.size() - from_ffmpeg.size();
    const asf::Bytes whole = asftest::ReadFileBytes(sources[i]);
    for (std::size_t c = 0; c < std::size(kWildChanges); ++c) {
      if (!from_ffmpeg_file && i % std::size(kWildChanges) != c) continue;
      RetitledCopy entry;
      entry.original = sources[i];
      entry.original_bytes = whole;
      if (!kWildChanges[c].apply(entry.original_bytes)) continue;
      entry.copy = folder.path() / (std::string(kWildChanges[c].name) + "-" +
                                    sources[i].filename().string());
      asftest::WriteFileBytes(entry.copy, entry.original_bytes);
      copies.push_back(std::move(entry));
    }
  }

  const bool have_ffprobe = e2e::FindOnPath("ffprobe").has_value();
  const bool have_mutagen = MutagenAvailable();
  const bool have_exiftool = e2e::FindOnPath("exiftool").has_value();
  std::vector<fs::path> files;
  for (const RetitledCopy& entry : copies) files.push_back(entry.copy);
  std::vector<ReadBefore> before(copies.size());
  const std::vector<MutagenView> mutagen_before =
      have_mutagen ? MutagenTitles(files) : std::vector<MutagenView>(copies.size());
  const std::map<std::string, std::string> exiftool_before =
      have_exiftool ? ExiftoolTitles(copies) : std::map<std::string, std::string>{};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    before[i].ffprobe = have_ffprobe && FfprobeTitle(copies[i].copy).exit_code == 0;
    before[i].mutagen = have_mutagen && mutagen_before[i].error.empty();
    const auto shown = exiftool_before.find(copies[i].copy.string());
    before[i].exiftool = shown != exiftool_before.end() && shown->second != "-";
  }

  const std::string title = "Retitled in the wild: café 🌙";
  for (RetitledCopy& entry : copies) {
    entry.inode = e2e::InodeOf(entry.copy);
    entry.run = e2e::RunAsftitle(entry.copy, title);
  }
  for (const RetitledCopy& entry : copies) {
    SCOPED_TRACE(entry.copy.filename().string());
    ExpectRetitled(entry, title);
  }

  const std::vector<MutagenView> mutagen_after =
      have_mutagen ? MutagenTitles(files) : std::vector<MutagenView>{};
  const std::map<std::string, std::string> exiftool_after =
      have_exiftool ? ExiftoolTitles(copies) : std::map<std::string, std::string>{};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(copies[i].copy.filename().string());
    if (before[i].ffprobe) ExpectFfprobeShows(copies[i], title);
    if (before[i].mutagen) ExpectMutagenShows(mutagen_after[i], title);
    if (before[i].exiftool) ExpectExiftoolShows(exiftool_after, copies[i], title);
  }
  // Files from ffmpeg cut within their media are read by every reader: the
  // checks above were not all skipped.
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].original.parent_path() != sources_folder.path() ||
        !copies[i].copy.filename().string().starts_with(kWildChanges[0].name)) {
      continue;
    }
    SCOPED_TRACE(copies[i].copy.filename().string());
    EXPECT_EQ(before[i].ffprobe, have_ffprobe);
    EXPECT_EQ(before[i].mutagen, have_mutagen);
    EXPECT_EQ(before[i].exiftool, have_exiftool);
  }

  std::vector<std::string> missing;
  if (!have_ffprobe) missing.push_back("ffprobe (Debian: ffmpeg)");
  if (!have_mutagen) missing.push_back(std::string("mutagen for ") + kSystemPython);
  if (!have_exiftool) missing.push_back("exiftool (Debian: libimage-exiftool-perl)");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    ASFTEST_SKIP() << "these readers are not installed and did not check the files: " << names;
  }
}

// --- An ID3v2 tag inside the header --------------------------------------

// A file whose Extended Content Description holds a whole ID3v2 tag next to
// the other copies of the title. `kept`: the tag cannot be rewritten safely
// and must keep its bytes while every other copy is retitled.
struct Id3Fixture {
  const char* name;
  asftest::id3::Tag tag;
  bool kept = false;
};

std::vector<Id3Fixture> Id3Fixtures() {
  namespace id3 = asftest::id3;
  const auto tag = [](std::uint8_t version, std::uint8_t encoding, std::size_t padding) {
    const bool v22 = version == 2;
    id3::Tag t;
    t.version = version;
    t.frames = {{v22 ? "TP1" : "TPE1", id3::TextData(0, u"Artist"), {}},
                {v22 ? "TT2" : "TIT2", id3::TextData(encoding, u"Old ID3 caf\u00E9"), {}},
                {v22 ? "TAL" : "TALB", id3::TextData(encoding, u"Album"), {}}};
    t.padding = padding;
    return t;
  };
  std::vector<Id3Fixture> fixtures = {
      {"v22_utf16", tag(2, 1, 0)},
      {"v22_latin1_padded", tag(2, 0, 300)},
      {"v23_utf16", tag(3, 1, 0)},
      {"v23_latin1_padded", tag(3, 0, 1024)},
      {"v24_utf8", tag(4, 3, 0)},
      {"v24_utf16be_padded", tag(4, 2, 2048)},
      {"v24_utf16_footer", tag(4, 1, 0)},
      {"v23_extended_header_padded", tag(3, 1, 64)},
      {"v24_extended_header", tag(4, 3, 0)},
      {"v24_extended_header_update_flag_padded", tag(4, 3, 256)},
      {"v23_frame_after_the_padding", tag(3, 1, 512)},
      {"v23_picture_before_title", tag(3, 1, 512)},
      {"unsynchronised", tag(3, 1, 0), true},
      {"title_frame_compressed", tag(3, 1, 100), true},
      {"title_frame_encrypted", tag(4, 3, 0), true},
      {"cut_short", tag(3, 1, 0), true},
  };
  for (Id3Fixture& f : fixtures) {
    const std::string name = f.name;
    if (name == "v24_utf16_footer") f.tag.footer = true;
    if (name.find("extended_header") != std::string::npos) f.tag.extended_header = true;
    if (name == "v24_extended_header_update_flag_padded") f.tag.update_flag = true;
    if (name == "v23_frame_after_the_padding") {
      f.tag.after_padding = {'T', 'C', 'O', 'N', 0, 0, 0, 5, 0, 0, 0, 'R', 'o', 'c', 'k'};
    }
    if (name == "v23_picture_before_title") {
      f.tag.frames.insert(f.tag.frames.begin(), id3::PatternFrame("APIC", 18000));
    }
    if (name == "unsynchronised") {
      f.tag.frames.insert(f.tag.frames.begin(), id3::PatternFrame("APIC", 300));
      f.tag.unsynchronise = true;
    }
    if (name == "title_frame_compressed") f.tag.frames[1].flags[1] = 0x80;
    if (name == "title_frame_encrypted") f.tag.frames[1].flags[1] = 0x04;
  }
  return fixtures;
}

asf::Bytes Id3File(const Id3Fixture& fixture) {
  asftest::FileLayout layout;
  layout.content_description = asftest::ContentFields(u"Old title");
  asf::Bytes tag = asftest::id3::BuildTag(fixture.tag);
  if (std::string_view(fixture.name) == "cut_short") tag.resize(tag.size() - 3);
  // The tag last, where ffmpeg's reading of it wins over every other copy.
  layout.extended_content = {{asftest::StringDescriptor(u"WM/AlbumTitle", u"Album"),
                              asftest::StringDescriptor(u"Title", u"Old title"),
                              asftest::id3::Id3Descriptor(tag)}};
  return asftest::BuildFile(layout);
}

// The value of the file's descriptor named "ID3".
asf::Bytes Id3TagOf(const asf::Bytes& file) {
  for (const asf::Object& object : asftest::ParseFile(file).children) {
    if (const auto* ecd = std::get_if<asf::ExtendedContentDescription>(&object.body)) {
      for (const asf::ContentDescriptor& d : ecd->descriptors) {
        if (d.name == asftest::Utf16(u"ID3")) return d.value;
      }
    }
  }
  ADD_FAILURE() << "no ID3 descriptor";
  return {};
}

// Our side of a retitled fixture: a kept tag keeps every byte; a rewritten
// one holds the new title in the version's encoding, every other frame byte
// for byte, and padding that took the change where it could; the bytes
// after the header are the original's.
void ExpectId3Retitled(const Id3Fixture& fixture, const asf::Bytes& original,
                       const asf::Bytes& edited, std::u16string_view title) {
  namespace id3 = asftest::id3;
  e2e::ExpectMediaKeptAndSizesRight(original, edited, fixture.name);
  const asf::Bytes before = Id3TagOf(original);
  const asf::Bytes after = Id3TagOf(edited);
  if (fixture.kept) {
    EXPECT_EQ(after, before) << "a tag that cannot be rewritten safely changed";
    return;
  }
  const std::vector<id3::ReadFrame> frames_before = id3::ReadFrames(before);
  const std::vector<id3::ReadFrame> frames_after = id3::ReadFrames(after);
  ASSERT_EQ(frames_after.size(), frames_before.size());
  const asf::Bytes expected_text = id3::TextData(fixture.tag.version == 4 ? 3 : 1, title);
  for (std::size_t i = 0; i < frames_before.size(); ++i) {
    SCOPED_TRACE(frames_before[i].id);
    EXPECT_EQ(frames_after[i].id, frames_before[i].id);
    if (frames_before[i].id == "TT2" || frames_before[i].id == "TIT2") {
      const std::size_t header_size = fixture.tag.version == 2 ? 6 : 10;
      EXPECT_EQ(asf::Bytes(frames_after[i].whole.begin() + static_cast<std::ptrdiff_t>(header_size),
                           frames_after[i].whole.end()),
                expected_text);
    } else {
      EXPECT_EQ(frames_after[i].whole, frames_before[i].whole);
    }
  }
  // What a writer left after the padding's zeros ends the tag, as it did.
  const asf::Bytes& left_after_padding = fixture.tag.after_padding;
  EXPECT_TRUE(after.size() >= left_after_padding.size() &&
              std::equal(left_after_padding.rbegin(), left_after_padding.rend(), after.rbegin()))
      << "the bytes after the padding changed";
  const std::ptrdiff_t growth = static_cast<std::ptrdiff_t>(after.size()) -
                                static_cast<std::ptrdiff_t>(before.size());
  const std::ptrdiff_t frames_growth =
      growth + static_cast<std::ptrdiff_t>(id3::PaddingOf(after)) -
      static_cast<std::ptrdiff_t>(id3::PaddingOf(before));
  if (fixture.tag.padding >= static_cast<std::size_t>(std::max<std::ptrdiff_t>(frames_growth, 0)) &&
      fixture.tag.padding > 0) {
    EXPECT_EQ(growth, 0) << "the tag's padding did not take the change";
  } else {
    EXPECT_EQ(id3::PaddingOf(after), 0u);
  }
}

// Which fixtures keep their tag: ffprobe shows that tag's own title where it
// can read it.
std::vector<bool> KeptTags(const std::vector<Id3Fixture>& fixtures) {
  std::vector<bool> kept;
  for (const Id3Fixture& fixture : fixtures) kept.push_back(fixture.kept);
  return kept;
}

// The fixture's file, written in `folder`, before it is retitled.
RetitledCopy WriteId3File(const Id3Fixture& fixture, const fs::path& folder) {
  RetitledCopy entry;
  entry.original = fixture.name;
  entry.copy = folder / (std::string(fixture.name) + ".wma");
  entry.original_bytes = Id3File(fixture);
  asftest::WriteFileBytes(entry.copy, entry.original_bytes);
  return entry;
}

// The program on every fixture: the Content Description's title printed,
// every copy retitled, every reader showing it.
TEST(Id3TagInTheHeader, TheProgramRetitlesItAndEveryReaderShowsTheNewTitle) {
  const std::u16string title = u"New: caf\u00E9 \u6771\u4EAC \U0001F319";
  const std::string title_utf8 = e2e::Utf8(title);
  const std::vector<Id3Fixture> fixtures = Id3Fixtures();
  asftest::TempDir folder;
  std::vector<RetitledCopy> copies;
  for (const Id3Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    RetitledCopy entry = WriteId3File(fixture, folder.path());
    entry.run = e2e::RunAsftitle(entry.copy, title_utf8);
    EXPECT_EQ(entry.run.exit_code, 0) << entry.run.err;
    EXPECT_EQ(entry.run.out, "Old title\n");
    ExpectId3Retitled(fixture, entry.original_bytes, asftest::ReadFileBytes(entry.copy), title);
    copies.push_back(std::move(entry));
  }
  const std::vector<std::string> missing = ExpectReadersShow(copies, title_utf8, KeptTags(fixtures));
  if (!missing.empty()) {
    ASFTEST_SKIP() << "these readers are not installed and did not check the files: "
                   << Joined(missing);
  }
}

// The editor as the runtime's callers drive it (open, set, flush), on the
// same fixtures.
TEST(Id3TagInTheHeader, TheEditorRetitlesItAndEveryReaderShowsTheNewTitle) {
  const std::u16string title = u"Editor \u00C5ngstr\u00F6m \U0001F3B5";
  const std::vector<Id3Fixture> fixtures = Id3Fixtures();
  asftest::TempDir folder;
  std::vector<RetitledCopy> copies;
  for (const Id3Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    RetitledCopy entry = WriteId3File(fixture, folder.path());

    IWMMetadataEditor* editor = nullptr;
    ASSERT_EQ(WMCreateEditor(&editor), S_OK);
    const std::string path = entry.copy.string();
    ASSERT_EQ(editor->Open(std::u16string(path.begin(), path.end()).c_str()), S_OK);
    IWMHeaderInfo3* info = nullptr;
    ASSERT_EQ(editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info)), S_OK);
    const asf::Bytes value = asftest::Utf16(title, true);
    EXPECT_EQ(info->SetAttribute(0, u"Title", WMT_TYPE_STRING, value.data(),
                                 static_cast<WORD>(value.size())),
              S_OK);
    EXPECT_EQ(editor->Flush(), S_OK);
    info->Release();
    editor->Release();

    ExpectId3Retitled(fixture, entry.original_bytes, asftest::ReadFileBytes(entry.copy), title);
    copies.push_back(std::move(entry));
  }
  const std::vector<std::string> missing =
      ExpectReadersShow(copies, e2e::Utf8(title), KeptTags(fixtures));
  if (!missing.empty()) {
    ASFTEST_SKIP() << "these readers are not installed and did not check the files: "
                   << Joined(missing);
  }
}

}  // namespace
