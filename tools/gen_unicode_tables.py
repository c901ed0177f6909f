#!/usr/bin/env python3
"""Generate engine/src/text/unicode_tables.cc from the Unicode Character Database.

Source: UCD 15.0.0 as installed by the Debian package `unicode-data`
(files under /usr/share/unicode). To regenerate after a UCD update:

    apt-get install unicode-data
    python3 tools/gen_unicode_tables.py [UCD_DIR] > engine/src/text/unicode_tables.cc

UCD_DIR defaults to /usr/share/unicode. The script refuses a UCD whose
version differs from EXPECTED_VERSION unless --any-version is given, so a
silent change of tables cannot slip in; update the constant on purpose.

Tables written (all sorted, searched by binary search, no allocation):
- general category: maximal runs of one category; code points outside every
  run are unassigned (Cn). "<..., First>"/"<..., Last>" pairs of
  UnicodeData.txt are expanded as ranges.
- Grapheme_Extend, Cased, Case_Ignorable (DerivedCoreProperties.txt): ranges.
- full lower-case mapping: the simple lowercase field of UnicodeData.txt,
  overridden by the unconditional entries of SpecialCasing.txt (entries with a
  condition field, language or context, are left out; Final_Sigma is applied
  by the caller).
"""

import os
import re
import sys

EXPECTED_VERSION = "15.0.0"
CATEGORIES = ["Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd",
              "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc",
              "Cf", "Cs", "Co", "Cn"]


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def ucd_version(ucd):
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        m = re.search(r"DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def general_categories(ucd):
    """Returns {code point: category} for every assigned code point."""
    cats = {}
    first = None
    for fields in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, cat = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            for c in range(first, cp + 1):
                cats[c] = cat
            first = None
            continue
        cats[cp] = cat
    return cats


def category_runs(cats):
    runs = []
    for cp in sorted(cats):
        cat = cats[cp]
        if runs and runs[-1][1] == cp - 1 and runs[-1][2] == cat:
            runs[-1][1] = cp
        else:
            runs.append([cp, cp, cat])
    return runs


def derived_property(ucd, prop):
    cps = set()
    for fields in read_lines(os.path.join(ucd, "DerivedCoreProperties.txt")):
        if len(fields) < 2 or fields[1] != prop:
            continue
        lo, _, hi = fields[0].partition("..")
        cps.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return to_ranges(cps)


def to_ranges(cps):
    ranges = []
    for cp in sorted(cps):
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def lower_mappings(ucd):
    """Returns {code point: tuple of code points} for every code point whose
    full lower-case mapping differs from itself."""
    lower = {}
    for fields in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        if fields[13]:
            lower[int(fields[0], 16)] = (int(fields[13], 16),)
    for fields in read_lines(os.path.join(ucd, "SpecialCasing.txt")):
        # code; lower; title; upper; [condition]; — a fifth non-empty field
        # makes the entry conditional.
        if len(fields) > 4 and fields[4]:
            continue
        cp = int(fields[0], 16)
        mapping = tuple(int(x, 16) for x in fields[1].split())
        if mapping == (cp,):
            lower.pop(cp, None)
        else:
            lower[cp] = mapping
    return lower


def emit_ranges(out, name, ranges):
    out.append(f"constexpr Range {name}[] = {{")
    for lo, hi in ranges:
        out.append(f"    {{0x{lo:04X}, 0x{hi:04X}}},")
    out.append("};")
    out.append("")


def main(argv):
    any_version = "--any-version" in argv
    args = [a for a in argv if a != "--any-version"]
    ucd = args[0] if args else "/usr/share/unicode"
    version = ucd_version(ucd)
    if version != EXPECTED_VERSION and not any_version:
        sys.exit(f"UCD version {version} found, {EXPECTED_VERSION} expected (--any-version)")

    runs = category_runs(general_categories(ucd))
    grapheme_extend = derived_property(ucd, "Grapheme_Extend")
    cased = derived_property(ucd, "Cased")
    case_ignorable = derived_property(ucd, "Case_Ignorable")
    lower = lower_mappings(ucd)
    single = sorted((cp, m[0]) for cp, m in lower.items() if len(m) == 1)
    multi = sorted((cp, m) for cp, m in lower.items() if len(m) > 1)
    # What the generated lookups rely on: at most three code points per
    # mapping, and no Grapheme_Extend character below U+0300.
    assert all(len(m) <= 3 for _, m in multi)
    assert all(lo >= 0x300 for lo, _ in grapheme_extend)

    out = []
    out.append(f"// Generated by tools/gen_unicode_tables.py from UCD {version}; do not edit.")
    out.append("// Rerun: python3 tools/gen_unicode_tables.py > engine/src/text/unicode_tables.cc")
    out.append('#include "unicode_tables.h"')
    out.append("")
    out.append("#include <algorithm>")
    out.append("#include <cstddef>")
    out.append("")
    out.append("namespace qev::unicode {")
    out.append("")
    out.append(f'const char* const kUnicodeVersion = "{version}";')
    out.append("")
    out.append("namespace {")
    out.append("")
    out.append("struct Range {")
    out.append("  char32_t lo, hi;")
    out.append("};")
    out.append("struct CategoryRun {")
    out.append("  char32_t lo, hi;")
    out.append("  GeneralCategory cat;")
    out.append("};")
    out.append("struct SimpleLower {")
    out.append("  char32_t cp, lower;")
    out.append("};")
    out.append("struct MultiLower {")
    out.append("  char32_t cp;")
    out.append("  int n;")
    out.append("  char32_t lower[3];")
    out.append("};")
    out.append("")
    out.append("using G = GeneralCategory;")
    out.append("constexpr CategoryRun kCategories[] = {")
    for lo, hi, cat in runs:
        out.append(f"    {{0x{lo:04X}, 0x{hi:04X}, G::{cat}}},")
    out.append("};")
    out.append("")
    emit_ranges(out, "kGraphemeExtend", grapheme_extend)
    emit_ranges(out, "kCased", cased)
    emit_ranges(out, "kCaseIgnorable", case_ignorable)
    out.append("constexpr SimpleLower kLower[] = {")
    for cp, lo in single:
        out.append(f"    {{0x{cp:04X}, 0x{lo:04X}}},")
    out.append("};")
    out.append("")
    out.append("constexpr MultiLower kLowerMulti[] = {")
    for cp, m in multi:
        cells = ", ".join(f"0x{x:04X}" for x in m)
        out.append(f"    {{0x{cp:04X}, {len(m)}, {{{cells}}}}},")
    out.append("};")
    out.append("")
    out.append("template <typename T, size_t N>")
    out.append("const T* find_range(const T (&table)[N], char32_t cp) {")
    out.append("  // First entry whose upper end is at or above cp.")
    out.append("  const T* it = std::lower_bound(table, table + N, cp,")
    out.append("                                  [](const T& r, char32_t c) { return r.hi < c; });")
    out.append("  return it != table + N && it->lo <= cp ? it : nullptr;")
    out.append("}")
    out.append("")
    out.append("template <typename T, size_t N>")
    out.append("const T* find_cp(const T (&table)[N], char32_t cp) {")
    out.append("  const T* it = std::lower_bound(table, table + N, cp,")
    out.append("                                  [](const T& e, char32_t c) { return e.cp < c; });")
    out.append("  return it != table + N && it->cp == cp ? it : nullptr;")
    out.append("}")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("GeneralCategory general_category(char32_t cp) {")
    out.append("  const CategoryRun* r = find_range(kCategories, cp);")
    out.append("  return r ? r->cat : GeneralCategory::Cn;")
    out.append("}")
    out.append("")
    out.append("bool is_grapheme_extend(char32_t cp) {")
    out.append("  return cp >= 0x300 && find_range(kGraphemeExtend, cp) != nullptr;")
    out.append("}")
    out.append("")
    out.append("bool is_cased(char32_t cp) { return find_range(kCased, cp) != nullptr; }")
    out.append("")
    out.append("bool is_case_ignorable(char32_t cp) {")
    out.append("  return find_range(kCaseIgnorable, cp) != nullptr;")
    out.append("}")
    out.append("")
    out.append("int to_lower_full(char32_t cp, char32_t out[3]) {")
    out.append("  if (cp < 0x80) {")
    out.append("    out[0] = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;")
    out.append("    return 1;")
    out.append("  }")
    out.append("  if (const SimpleLower* e = find_cp(kLower, cp)) {")
    out.append("    out[0] = e->lower;")
    out.append("    return 1;")
    out.append("  }")
    out.append("  if (const MultiLower* e = find_cp(kLowerMulti, cp)) {")
    out.append("    for (int i = 0; i < e->n; ++i) out[i] = e->lower[i];")
    out.append("    return e->n;")
    out.append("  }")
    out.append("  out[0] = cp;")
    out.append("  return 1;")
    out.append("}")
    out.append("")
    out.append("}  // namespace qev::unicode")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
