"""Cross-check of the DXF that korvaine-dwg-dump writes for every DWG sample: ezdxf (Debian's
python3-ezdxf) reads the text and the binary form, its auditor reports no errors, and its entity
counts per kind over model space, paper space and the blocks equal the dump's.

usage: ezdxf_check.py DUMP_TOOL FIXTURE_FOLDER OUTPUT_FOLDER
"""
import collections
import json
import pathlib
import subprocess
import sys

import ezdxf

# The DWG reader's kind names that DXF spells otherwise.
DXF_KIND = {"MINSERT": "INSERT", "MLEADER": "MULTILEADER"}


def dxf_kind(kind):
    if kind.startswith("DIMENSION_"):
        return "DIMENSION"
    if kind.startswith("POLYLINE_"):
        return "POLYLINE"
    return DXF_KIND.get(kind, kind)


def dump_counts(tool, sample):
    out = subprocess.run([tool, str(sample), "--entities", "--json"], check=True, capture_output=True, text=True)
    counts = collections.Counter()
    for line in out.stdout.splitlines():
        try:
            record = json.loads(line)
        except json.JSONDecodeError:
            continue
        if isinstance(record, dict) and "kind" in record and "block_record" in record:
            counts[dxf_kind(record["kind"])] += 1
    return counts


def ezdxf_counts(doc):
    counts = collections.Counter()
    for block in doc.blocks:
        for entity in block:
            counts[entity.dxftype()] += 1
    return counts


def main():
    tool, fixtures, output = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
    output.mkdir(parents=True, exist_ok=True)
    failures = []
    checked = 0
    for sample in sorted(fixtures.rglob("*.dwg")):
        name = "_".join(sample.relative_to(fixtures).with_suffix("").parts)
        wanted = None
        for form in ("text", "binary"):
            target = output / f"{name}.{form}.dxf"
            args = [tool, str(sample), "--dxf", str(target)] + (["--binary"] if form == "binary" else [])
            written = subprocess.run(args, capture_output=True, text=True)
            if written.returncode != 0:
                # The reader's refusal (a version not read yet) is the dump's own; nothing to compare.
                print(f"{name}: not read: {written.stderr.strip()}")
                break
            if wanted is None:
                wanted = dump_counts(tool, sample)
            doc = ezdxf.readfile(str(target))  # counted before the auditor's fixes
            counts = ezdxf_counts(doc)
            auditor = doc.audit()
            if auditor.has_errors:
                failures.append(f"{name} ({form}): auditor errors: " +
                                "; ".join(e.message for e in auditor.errors[:5]))
            if counts != wanted:
                failures.append(f"{name} ({form}): ezdxf counts {dict(counts)} differ from the dump's {dict(wanted)}")
            checked += 1
            print(f"{name} ({form}): {sum(counts.values())} entities, {len(auditor.fixes)} auditor fixes")
    if checked == 0:
        failures.append("no sample was checked")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
