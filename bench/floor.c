/* The least a durable in-place retitle must do: open the file, lock it,
   read the page that holds the title, write it back, fdatasync. */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  char page[4096];
  int fd = argc > 1 ? open(argv[1], O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  ssize_t got = pread(fd, page, sizeof page, 0);
  if (got <= 0 || pwrite(fd, page, (size_t)got, 0) != got) return 1;
  return fdatasync(fd) != 0 || close(fd) != 0;
}
