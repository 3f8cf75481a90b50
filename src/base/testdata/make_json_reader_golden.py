# Regenerates json_reader_golden.tsv: mutated JSON documents (hex of their
# UTF-8 bytes) and what Python's json.loads makes of them: "ok" and the
# json.dumps text of the value, or "err". Documents on which this reader
# deliberately differs (lone surrogate escapes, integers beyond 64 bits) are
# left out.
import json, random, re

rng = random.Random(11)
seeds = [
    '{"a": [1, 2.5, -0, 1e3, true, false, null], "b": {"c": "d\\n\\u00e9"}, "e": []}',
    '[{"start": 1.25, "end": 3.5, "text": "你好", "speaker": 0}, {"x": -1.5E-3}]',
    '"a\\"b\\\\c\\/\\t\\ud83d\\ude00"',
    '  [ 0 , -12 , 3.000 , 1e-7 , 9007199254740993 , 18446744073709551615 , NaN, -Infinity ]  ',
    '{"k": {"k": {"k": [[], {}, [[1]]]}}, "k": "last"}',
]
alphabet = list('{}[]",:.-+eE0123456789 \t\n\r\\/ubfnrtaxNIaé中\x01\x7f') + ["true", "null", "\\u", "1e400"]
seen = set()


def fits_64_bits(v):
    if isinstance(v, bool) or not isinstance(v, (int, list, dict)):
        return True
    if isinstance(v, int):
        return -2**63 <= v < 2**64
    items = v.values() if isinstance(v, dict) else v
    return all(fits_64_bits(x) for x in items)


rows = []
for seed in seeds:
    candidates = [seed]
    for _ in range(250):
        s = list(seed)
        for _ in range(rng.randint(1, 2)):
            op = rng.random()
            i = rng.randrange(len(s) + 1)
            if op < 0.35 and s:
                del s[min(i, len(s) - 1)]
            elif op < 0.7:
                s.insert(i, rng.choice(alphabet))
            elif s:
                s[min(i, len(s) - 1)] = rng.choice(alphabet)
        candidates.append("".join(s))
    for text in candidates:
        if text in seen or re.search(r"\\u[dD][89a-fA-F]", text):
            continue
        seen.add(text)
        try:
            value = json.loads(text)
        except (ValueError, RecursionError):
            rows.append((text, "err", ""))
            continue
        if not fits_64_bits(value):
            continue
        out = json.dumps(value, ensure_ascii=False)
        rows.append((text, "ok", out))

with open("json_reader_golden.tsv", "w", encoding="utf-8", newline="\n") as f:
    for text, verdict, out in rows:
        f.write(f"{text.encode().hex()}\t{verdict}\t{out}\n")
print(len(rows), sum(1 for r in rows if r[1] == "ok"))
