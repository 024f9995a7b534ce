// Real files written by programs other than ours, for the tests that hold the
// program against them: the sample folder's files where it is present, and
// files that ffmpeg writes during the run, so there are always some.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace asftest {

struct SampleFile {
  std::filesystem::path path;
  std::string title;  // UTF-8, as ffmpeg was asked to store it
};

// A WMA (WMA 2 audio) and a WMV (WMV 8 video with WMA 2 audio) made by
// ffmpeg from its lavfi test sources, each with a title; written once per
// process to a temporary folder that is removed at exit. Empty when ffmpeg is
// not installed (or could not write them: its message is on standard error).
const std::vector<SampleFile>& FfmpegSamples();

// The sample folder's files (CorpusFiles()), then those of FfmpegSamples().
std::vector<std::filesystem::path> SampleFiles();

}  // namespace asftest
