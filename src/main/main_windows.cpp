// Process start-up on Windows. Built with -municode, this is a console
// program whose C runtime splits the UTF-16 command line into wmain's
// arguments; the command's HRESULT is the exit status, unchanged.

// The SDK headers only declare the interface identifiers; this one
// translation unit defines them, IID_IWMHeaderInfo3 among them.
#include <initguid.h>

#include "title_command.h"

// Arguments are taken as typed: the C runtime expands no wildcards.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t* argv[]) { return TitleCommand(argc, argv); }
