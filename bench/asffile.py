#!/usr/bin/python3
"""Makes and inspects ASF files of any size for the benchmark and the
extent-sharing test.

A made file is laid out as a plain encoder would lay it out: a Header with
File Properties, an empty Header Extension, a Content Description holding the
title and one audio Stream Properties object, no padding unless asked for
(--padding: a Padding object, so a title change fits in place), then a Data object
that runs to the end of the file. The data packets are a repeated
pseudo-random pattern written for real, or a hole (--sparse).

--windows lays the header out as Windows writes it instead: the only Padding
(3,800 bytes) at the start of the Header Extension, tags in an Extended
Content Description, and the Content Description last, more than a page
after the padding. --blob BYTES puts an object of that size that no reader
knows (kept as it is, like cover art) first in the header.

  asffile.py make PATH --size BYTES [--title TEXT] [--sparse] [--padding BYTES]
                       [--windows] [--blob BYTES]
  asffile.py title PATH         prints the Content Description title
  asffile.py layout PATH        prints header size, data size, padding, file size
  asffile.py check PATH         exits 1 unless the sizes in the file agree
  asffile.py shared PATH FROM   prints bytes from offset FROM to the end that
                                lie in shared extents (FIEMAP), and the total
"""

import argparse
import fcntl
import os
import random
import struct
import sys
import uuid


def guid(text):
    return uuid.UUID(text).bytes_le


HEADER = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
DATA = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C")
FILE_PROPERTIES = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
STREAM_PROPERTIES = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365")
HEADER_EXTENSION = guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365")
HEADER_EXTENSION_RESERVED = guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365")
CONTENT_DESCRIPTION = guid("75B22633-668E-11CF-A6D9-00AA0062CE6C")
PADDING = guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8")
EXTENDED_CONTENT_DESCRIPTION = guid("D2D0A440-E307-11D2-97F0-00A0C95EA850")
LANGUAGE_LIST = guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85")
UNKNOWN_OBJECT = guid("0F0E0D0C-0B0A-4908-8706-050403020100")
AUDIO_MEDIA = guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B")
NO_ERROR_CORRECTION = guid("20FB5700-5B55-11CF-A8FD-00805F5C442B")

PACKET_SIZE = 3200
PATTERN_SIZE = 1 << 20


def obj(object_id, body):
    return object_id + struct.pack("<Q", 24 + len(body)) + body


def string_descriptor(name, value):
    name_bytes = name.encode("utf-16-le") + b"\0\0"
    value_bytes = value.encode("utf-16-le") + b"\0\0"
    return (struct.pack("<H", len(name_bytes)) + name_bytes +
            struct.pack("<HH", 0, len(value_bytes)) + value_bytes)


def build_header(title, file_size, packets, file_id, padding=0, windows=False, blob=0):
    duration = packets * 10_000_000 // 16  # 100 ns units, ~16 packets a second
    file_properties = obj(FILE_PROPERTIES, file_id + struct.pack(
        "<QQQQQQIIII",
        file_size,
        133_000_000_000_000_000,  # creation date, 100 ns since 1601
        packets, duration + 30_000_000, duration, 3000,
        2,  # seekable
        PACKET_SIZE, PACKET_SIZE, 128_000))
    extension_objects = b""
    if windows:
        language_list = obj(LANGUAGE_LIST, struct.pack("<HB", 1, 12) + "en-us\0".encode("utf-16-le"))
        extension_objects = obj(PADDING, bytes(3800 - 24)) + language_list
    header_extension = obj(HEADER_EXTENSION, HEADER_EXTENSION_RESERVED +
                           struct.pack("<HI", 6, len(extension_objects)) + extension_objects)
    title_bytes = title.encode("utf-16-le") + b"\0\0" if title else b""
    content_description = obj(CONTENT_DESCRIPTION,
                              struct.pack("<5H", len(title_bytes), 0, 0, 0, 0) + title_bytes)
    wave_format = struct.pack("<HHIIHHH", 0x0161, 2, 44100, 16000, 2973, 16, 10) + bytes(10)
    stream_properties = obj(STREAM_PROPERTIES, AUDIO_MEDIA + NO_ERROR_CORRECTION + struct.pack(
        "<QIIHI", 0, len(wave_format), 0, 1, 0) + wave_format)
    if windows:
        tags = [("WM/AlbumTitle", "Benchmark album"), ("WM/AlbumArtist", "Benchmark artist"),
                ("WM/Genre", "Speech"), ("WM/Year", "2026"), ("WM/Lyrics", "la " * 120)]
        extended = obj(EXTENDED_CONTENT_DESCRIPTION, struct.pack("<H", len(tags)) +
                       b"".join(string_descriptor(n, v) for n, v in tags))
        children = [file_properties, header_extension, stream_properties, extended,
                    content_description]
    else:
        children = [file_properties, header_extension, content_description, stream_properties]
    if blob:
        children.insert(0, obj(UNKNOWN_OBJECT, bytes(blob - 24)))
    if padding:
        children.append(obj(PADDING, bytes(padding - 24)))
    body = b"".join(children)
    return HEADER + struct.pack("<QIBB", 30 + len(body), len(children), 1, 2) + body


def make(path, size, title, sparse, padding=0, windows=False, blob=0):
    if padding and padding < 24 or blob and blob < 24:
        raise ValueError("an object takes at least 24 bytes")
    file_id = uuid.uuid4().bytes_le
    layout = dict(padding=padding, windows=windows, blob=blob)
    header_size = len(build_header(title, 0, 0, file_id, **layout))
    packets = max(1, -(-(size - header_size - 50) // PACKET_SIZE))  # at least `size`
    data_size = 50 + packets * PACKET_SIZE
    file_size = header_size + data_size
    header = build_header(title, file_size, packets, file_id, **layout)
    data_head = DATA + struct.pack("<Q", data_size) + file_id + struct.pack("<QH", packets, 0x0101)

    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, header + data_head)
        if sparse:
            os.ftruncate(fd, file_size)
        else:
            pattern = random.Random(size).randbytes(PATTERN_SIZE)
            left = packets * PACKET_SIZE
            while left > 0:
                left -= os.write(fd, pattern[:min(left, PATTERN_SIZE)])
    finally:
        os.close(fd)
    return file_size


def read_layout(path):
    """Returns (header size, title, padding bytes, file size in File
    Properties, data object size, file size on disk)."""
    with open(path, "rb") as f:
        head = f.read(30)
        if len(head) < 30 or head[:16] != HEADER:
            raise ValueError(f"{path}: not an ASF file")
        header_size = struct.unpack_from("<Q", head, 16)[0]
        header = head + f.read(header_size - 30)
        f.seek(header_size)
        data_head = f.read(24)
        on_disk = os.fstat(f.fileno()).st_size
    if len(header) != header_size or data_head[:16] != DATA:
        raise ValueError(f"{path}: no Data object after the header")
    data_size = struct.unpack_from("<Q", data_head, 16)[0]
    title, padding, declared = None, 0, None

    def children(start, end):
        while start + 24 <= end:
            size = struct.unpack_from("<Q", header, start + 16)[0]
            if size < 24 or start + size > end:
                raise ValueError(f"{path}: object at {start} runs past its parent")
            yield header[start:start + 16], start, size
            start += size

    for object_id, at, size in children(30, header_size):
        if object_id == CONTENT_DESCRIPTION:
            length = struct.unpack_from("<H", header, at + 24)[0]
            raw = header[at + 34:at + 34 + length]
            title = raw.decode("utf-16-le").rstrip("\0")
        elif object_id == FILE_PROPERTIES:
            declared = struct.unpack_from("<Q", header, at + 40)[0]
        elif object_id == PADDING:
            padding += size
        elif object_id == HEADER_EXTENSION:
            for inner_id, _, inner_size in children(at + 46, at + size):
                if inner_id == PADDING:
                    padding += inner_size
    return header_size, title, padding, declared, data_size, on_disk


FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000


def shared_bytes(path, start):
    """Bytes from `start` to the end of the file that lie in extents the
    file system reports as shared, and the number of bytes examined."""
    with open(path, "rb") as f:
        end = os.fstat(f.fileno()).st_size
        position, shared, count = start, 0, 256
        while position < end:
            reply = bytearray(struct.pack("<QQIIII", position, end - position,
                                          FIEMAP_FLAG_SYNC, 0, count, 0) + bytes(56 * count))
            fcntl.ioctl(f.fileno(), FS_IOC_FIEMAP, reply)
            mapped = struct.unpack_from("<I", reply, 20)[0]
            if mapped == 0:
                break
            last = False
            for i in range(mapped):
                logical, _, length, _, _, flags = struct.unpack_from("<QQQQQI", reply, 32 + 56 * i)
                lo, hi = max(logical, start), min(logical + length, end)
                if flags & FIEMAP_EXTENT_SHARED and hi > lo:
                    shared += hi - lo
                position = logical + length
                last = last or bool(flags & FIEMAP_EXTENT_LAST)
            if last:
                break
    return shared, end - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("make")
    p.add_argument("path")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--title", default="x")
    p.add_argument("--sparse", action="store_true")
    p.add_argument("--padding", type=int, default=0, help="size of a Padding object in the header")
    p.add_argument("--windows", action="store_true", help="lay the header out as Windows does")
    p.add_argument("--blob", type=int, default=0, help="size of an unknown object in the header")
    for name in ("title", "layout", "check"):
        commands.add_parser(name).add_argument("path")
    p = commands.add_parser("shared")
    p.add_argument("path")
    p.add_argument("start", type=int)
    args = parser.parse_args()

    if args.command == "make":
        print(make(args.path, args.size, args.title, args.sparse, args.padding, args.windows,
                   args.blob))
        return 0
    if args.command == "shared":
        print(*shared_bytes(args.path, args.start))
        return 0
    header_size, title, padding, declared, data_size, on_disk = read_layout(args.path)
    if args.command == "title":
        print(title if title is not None else "")
    elif args.command == "layout":
        print(f"header={header_size} data={data_size} padding={padding} "
              f"declared={declared} size={on_disk}")
    elif args.command == "check":
        if header_size + data_size != on_disk or declared != on_disk:
            print(f"{args.path}: header {header_size} + data {data_size} != size {on_disk}"
                  f" (File Properties says {declared})", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
