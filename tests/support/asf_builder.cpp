// synthetic ASF files for tests (being written)
