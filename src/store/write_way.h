// How an edited header reaches the file: chosen by the editor's write plan,
// carried out by the store (media_file.h).
#pragma once

namespace editor {

enum class WriteWay {
  kInPlace,    // over the header where the file holds it
  kReplace,    // a new file in the old one's place
  kSplit,      // as kReplace, for a file with other names: they keep the old file
  kKeepLinks,  // the file itself rewritten, with its backup beside it: every name sees the change
  kRefuse,     // a new file is needed and the file has other names: ERROR_NOT_SUPPORTED
};

}  // namespace editor
