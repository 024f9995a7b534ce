/* The least a durable in-place retitle must do: open the file, lock it,
   read the page that holds the title, write it back, fdatasync.

     floor FILE...   each FILE in turn
     floor -         each file named by the records of standard input, in
                     the form asftitle --apply reads (NAME, tab, TITLE, line
                     feed), all in this one process */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static int retitle(const char* name) {
  char page[4096];
  int fd = open(name, O_RDWR | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  ssize_t got = pread(fd, page, sizeof page, 0);
  if (got <= 0 || pwrite(fd, page, (size_t)got, 0) != got) return 1;
  return fdatasync(fd) != 0 || close(fd) != 0;
}

int main(int argc, char* argv[]) {
  if (argc == 2 && strcmp(argv[1], "-") == 0) {
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) > 0) {
      char* tab = memchr(line, '\t', (size_t)length);
      if (tab == NULL) return 1;
      *tab = '\0';
      if (retitle(line) != 0) return 1;
    }
    free(line);
    return ferror(stdin) != 0;
  }
  if (argc < 2) return 1;
  for (int i = 1; i < argc; ++i) {
    if (retitle(argv[i]) != 0) return 1;
  }
  return 0;
}
