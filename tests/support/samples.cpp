/*
 * Makes the real-world test files: one WMA and one WMV written by ffmpeg into a temporary folder.
 * These are added to the sample folder's files. RunFfmpeg spawns ffmpeg and reports whether it
 * exited cleanly. FfmpegFolder runs it twice in its constructor, and FfmpegSamples keeps a single
 * instance for the whole process. SampleFiles appends those paths after CorpusFiles().
 */
#include "samples.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "asf_builder.h"
#include "files.h"

// posix_spawnp takes the environment explicitly, so passing the process's own lets ffmpeg inherit
// it.
extern char** environ;

namespace asftest {
namespace {

// Runs ffmpeg with `arguments`, input from /dev/null; whether it succeeded.
bool RunFfmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  std::vector<char*> argv;
  // posix_spawnp wants non-const char*, which data() gives on these by-value strings. They outlive
  // the spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With -nostdin and standard input on /dev/null, ffmpeg cannot wait on the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A wait error returns -1, not pid, and counts as failure.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FfmpegFolder {
 public:
  FfmpegFolder() {
    const std::filesystem::path wma = folder_.path() / "ffmpeg-wmav2.wma";
    const std::filesystem::path wmv = folder_.path() / "ffmpeg-wmv2.wmv";
    const std::string wma_title = "A sine from ffmpeg";
    const std::string wmv_title = "Mire de test — ffmpeg";
    // The WMV is not tried if the WMA fails, and either failure leaves samples_ empty.
    if (!RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "wmav2",
                    "-metadata", "title=" + wma_title, wma.string()}) ||
        !RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-f", "lavfi",
                    "-i", "sine=frequency=220:duration=1", "-c:v", "wmv2", "-c:a", "wmav2",
                    "-metadata", "title=" + wmv_title, wmv.string()})) {
      std::fprintf(stderr, "ffmpeg did not write the sample files (is it installed?)\n");
      return;
    }
    samples_ = {{wma, wma_title}, {wmv, wmv_title}};
  }
  const std::vector<SampleFile>& samples() const { return samples_; }

 private:
  TempDir folder_{"asftitle-ffmpeg"};
  std::vector<SampleFile> samples_;
};

}  // namespace

const std::vector<SampleFile>& FfmpegSamples() {
  // Built on the first call only, so ffmpeg runs at most twice per process.
  static const FfmpegFolder folder;
  return folder.samples();
}

std::vector<std::filesystem::path> SampleFiles() {
  std::vector<std::filesystem::path> files = CorpusFiles();
  for (const SampleFile& sample : FfmpegSamples()) files.push_back(sample.path);
  return files;
}

}  // namespace asftest
