#pragma once

#include "wm_runtime.h"

// Prints the title stored in the file named by argv[1] and replaces it with
// argv[2]; with no argv[2], only prints it. Returns the run's status: 0, or
// the failing HRESULT.
HRESULT TitleCommand(int argc, WCHAR* argv[]);
