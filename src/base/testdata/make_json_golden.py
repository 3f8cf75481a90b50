# Regenerates json_golden.tsv: name, ensure_ascii=False text, ensure_ascii=True text.
import json

bad = b"a\xff\xe0\x80b\xf0\x9f\x98c\xed\xa0\x80d\xc0\xafe\xf4\x90\x80\x80".decode("utf-8", "replace")
cases = [
    ("float_0.1", 0.1), ("float_1e16", 1e16), ("float_1e-5", 1e-5),
    ("float_123456789012345680", 123456789012345680.0), ("float_5e-324", 5e-324),
    ("float_1e22", 1e22), ("float_neg_zero", -0.0), ("float_2.5e-07", 2.5e-07),
    ("float_1e15", 1e15), ("float_9999999999999998", 9999999999999998.0),
    ("float_0.0001", 0.0001), ("float_0.00001234", 0.00001234), ("float_max", 1.7976931348623157e308),
    ("float_min_normal", 2.2250738585072014e-308), ("float_0.1_plus_0.2", 0.1 + 0.2),
    ("float_100", 100.0), ("float_-2.75", -2.75), ("float_1e100", 1e100), ("float_123456.789", 123456.789),
    ("float_1.2345e20", 1.2345e20), ("float_-1.5e-10", -1.5e-10), ("float_zero", 0.0),
    ("nan", float("nan")), ("inf", float("inf")), ("neg_inf", float("-inf")),
    ("int_zero", 0), ("int_neg", -1), ("int_max", 2**63 - 1), ("int_min", -2**63), ("uint_max", 2**64 - 1),
    ("true", True), ("false", False), ("null", None),
    ("str_empty", ""), ("str_controls", "".join(chr(c) for c in range(0x20))), ("str_del", "\x7f"),
    ("str_separators", "\u2028\u2029"), ("str_astral", "\U0001F600x\U00010000\U0010FFFF"),
    ("str_cjk", "é中文ß"), ("str_quotes", "a\"b\\c/d'e"), ("str_invalid_utf8", bad),
    ("array_empty", []), ("object_empty", {}), ("array_nested_empty", [[[]], {}]),
    ("array_mixed", [1, 2.5, None, True, "x", [], {"k": -0.0}]),
    ("object_order", {"z": 1, "a": 2, "m": {"y": [1, {"b": None}], "c": {}}}),
    ("object_unicode_keys", {"键": "值", "a\nb": "\t", "😀": [float("inf")]}),
]
with open("json_golden.tsv", "w", encoding="utf-8", newline="\n") as f:
    for name, value in cases:
        keep = json.dumps(value, ensure_ascii=False)
        esc = json.dumps(value)
        assert "\t" not in keep + esc and "\n" not in keep + esc
        f.write(f"{name}\t{keep}\t{esc}\n")
