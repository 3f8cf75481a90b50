# Regenerates utf8_golden.tsv: random byte strings (hex), Python's
# errors="replace" decoding of them (hex), strict validity, code points,
# UTF-16 units.
import random

rng = random.Random(7)
interesting = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
               0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF]
samples = [b"", "héllo 中文 😀".encode(), b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xf4\x90\x80\x80", b"\xf4\x8f\xbf\xbf",
           b"\xc0\xaf", b"\xe0\x80\xaf", b"\xe0\xa0\x80", b"\xf0\x80\x80\xaf", b"\xf0\x90\x80\x80", b"\xf0\x9f\x98",
           b"\xe2\x82", b"\x80\x80", b"a\xffb"]
for _ in range(400):
    n = rng.randint(1, 8)
    samples.append(bytes(rng.choice(interesting) if rng.random() < 0.7 else rng.randint(0, 255) for _ in range(n)))
for _ in range(100):
    text = "".join(chr(rng.choice([rng.randint(0x20, 0x7E), rng.randint(0xA0, 0x7FF), rng.randint(0x800, 0xD7FF),
                                   rng.randint(0x10000, 0x10FFFF)])) for _ in range(rng.randint(1, 6)))
    b = bytearray(text.encode())
    if rng.random() < 0.5:
        del b[rng.randrange(len(b))]
    samples.append(bytes(b))

with open("utf8_golden.tsv", "w", newline="\n") as f:
    for b in samples:
        out = b.decode("utf-8", "replace")
        try:
            b.decode("utf-8")
            valid = 1
        except UnicodeDecodeError:
            valid = 0
        f.write(f"{b.hex()}\t{out.encode().hex()}\t{valid}\t{len(out)}\t{len(out.encode('utf-16-le')) // 2}\n")
