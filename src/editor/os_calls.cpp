// the system call seam (being written)
