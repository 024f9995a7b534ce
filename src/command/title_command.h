#pragma once

#include "shell.h"
#include "wm_runtime.h"

// The command by the Windows rules: prints the title stored in the file
// named by argv[1] and replaces it with argv[2]; with no argv[2], only prints
// it. Arguments after the second are ignored and nothing is said on standard
// error but the usage for no arguments. Returns the run's status: 0, or the
// failing HRESULT.
HRESULT TitleCommand(int argc, WCHAR* argv[]);

// The same command where the command line follows POSIX conventions: options
// (--help, --version, --list, -0, --), slips refused before any file is
// opened, and every failure told in one line on `shell`.
HRESULT TitleCommand(int argc, WCHAR* argv[], const platform::Shell& shell);
