"""For each ASF file named on the command line, prints one line: "OK" and then
every attribute whose name is "title" in any case, as hex(UTF-8 name)=hex(UTF-8
value), the name followed by "@stream N" for a stream's attribute; or "ERR" and
hex of the reason. Hex keeps the output plain ASCII whatever the locale."""
import sys

import mutagen.asf


def hexed(text):
    return text.encode("utf-8", "surrogatepass").hex()


for path in sys.argv[1:]:
    try:
        fields = ["OK"]
        for name, values in mutagen.asf.ASF(path).tags.items():
            if name.lower() != "title":
                continue
            for value in values:
                stream = getattr(value, "stream", None)
                shown = name + ("@stream %d" % stream if stream else "")
                fields.append(hexed(shown) + "=" + hexed(str(value)))
        print(" ".join(fields))
    except Exception as error:  # reported per file, the batch goes on
        print("ERR", hexed(repr(error)))
