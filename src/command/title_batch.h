// The commands that take many files in one run (POSIX conventions): a
// listing of their titles, and a list of titles stored file after file.
#pragma once

#include "command_line.h"
#include "shell.h"
#include "wm_runtime.h"

// Each file's title as a record; a file that fails is told on standard
// error and the listing goes on. The status is the first failure's.
// Records are UTF-8 whatever the locale, so a listing sets none. Standard
// output failing ends it: no later record could reach the reader.
HRESULT ListTitles(const CommandLine& line, const platform::Shell& shell);

// Stores every title of a list, file after file, in its order; a file that
// fails is told and the rest go on. Each file that changes has its record
// in the undo list first (standard output, the --undo file, or none with
// --no-undo); a dry run prints those records and changes nothing. A signal
// to stop ends the run between files, with a line saying where. The status
// is the first failure's (the stop counts as one where it happens).
HRESULT ApplyTitles(const CommandLine& line, const platform::Shell& shell);
