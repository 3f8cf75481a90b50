# Regenerates numbers_golden.tsv: Python's repr(float), round(x, n) and "%.*f"
# over random doubles given by their bit patterns.
import random, struct

rng = random.Random(20240611)

def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]

values = [0.0625, 2.675, 0.125, 0.375, 1e300, 2.5, 0.5, 1.5, -0.5, -2.5, 1e-300, 5e-324, 0.1, 1.005,
          123.456, 9.995, -0.001, 1234.5, 1250.4, 1e16, 1e22, 4503599627370496.5, 0.285, 1.7976931348623157e308]
for _ in range(150):
    x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if x == x and abs(x) != float("inf"):
        values.append(x)
for _ in range(150):
    values.append(round(rng.uniform(-1000, 1000), rng.randint(1, 6)) + rng.choice([0, 5e-7, -5e-7]))
for _ in range(60):
    values.append(rng.randint(-10**6, 10**6) / 8)  # exact binary ties

with open("numbers_golden.tsv", "w", newline="\n") as f:
    for x in values:
        f.write(f"repr\t{bits(x):016x}\t{x!r}\n")
        for n in (0, 1, 2, 3, 6):
            f.write(f"round\t{bits(x):016x}\t{n}\t{round(x, n)!r}\n")
        for n in (-1, -2, -5):
            try:
                f.write(f"round\t{bits(x):016x}\t{n}\t{round(x, n)!r}\n")
            except OverflowError:
                pass
        if abs(x) < 1e30:
            for n in (0, 2, 3, 10):
                f.write(f"fixed\t{bits(x):016x}\t{n}\t{'%.*f' % (n, x)}\n")
