// the file store (being written)
