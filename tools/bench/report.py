#!/usr/bin/python3
"""Gathers one benchmark run into a data file, and writes docs/performance.md with its plot.

  report.py collect --label L --qarvex Q.json --python P.json --node N.json --out L.json
  report.py render --data DIR --doc docs/performance.md --plot docs/performance.png

Single-thread figures are medians of the CPU time per call (microseconds); thread figures use
wall time. Every ratio compares figures of the same run.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import re

SIZES = (1024, 2048, 3072, 4096)
UNIT = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

# Operation, the call, the largest instruction ratio allowed against the comparator.
TARGETS = [
    ("encrypt", "rsa_PuEnc", 1.05),
    ("decrypt", "rsa_PiDec", 1.02),
    ("sign", "rsa_Sign", 1.02),
    ("verify", "rsa_Check", 1.05),
    ("public_import", "rsa_SetPuKey", 1.0),
    ("private_import", "rsa_SetPiKey", 1.3),
]
# The comparators of the imports: raw paths that do the same work (bench/raw_imports.h); the
# cheapest of them in instructions is the one each row is judged against.
IMPORT_PATHS = ("openssl_d2i", "openssl_fromdata")
PATH_NAMES = {
    "openssl": "EVP, reused context",
    "openssl_d2i": "`d2i_`",
    "openssl_fromdata": "DER read, `EVP_PKEY_fromdata`",
}
# On OpenSSL 3.0 the private import also stays within this many times the deprecated RSA path
# doing the same work.
DEPRECATED_LIMIT = 3.0
# The least throughput of 8 threads against raw OpenSSL on the same threads.
THROUGHPUT_TARGET = 0.9
# Shown for information, by time alone: no instruction count, or no comparator of the same work.
COMBINED = [
    ("import_sign_free", "rsa_SetPiKey + rsa_Sign + rsa_Free"),
    ("import_encrypt_free", "rsa_SetPuKey + rsa_PuEnc + rsa_Free"),
]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def collect(args):
    with open(args.qarvex) as f:
        bench = json.load(f)
    data = {
        "label": args.label,
        "date": datetime.datetime.fromisoformat(bench["context"]["date"]).astimezone(
            datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": {
            "cpu": cpu_model(),
            "cores": os.cpu_count(),
            "kernel": platform.release(),
            "load": bench["context"].get("load_avg", []),
            "os": platform.freedesktop_os_release().get("PRETTY_NAME", "")
            if hasattr(platform, "freedesktop_os_release") else "",
        },
        "openssl": bench["context"].get("openssl", ""),
        "ops": {},
        "keygen": {},
        "lookup": {},
        "threads": {},
        "memory": {},
    }
    # Google Benchmark 1.8 and later give a threaded run's rate per thread; 1.7 gave the total.
    per_thread_rates = "library_version" in bench["context"]
    for run in bench["benchmarks"]:
        if run.get("aggregate_name") != "median" or run.get("error_occurred"):
            continue
        name = run["run_name"]
        scale = UNIT[run.get("time_unit", "ns")]
        cpu_us = run["cpu_time"] * scale
        parts = name.split("/")
        if parts[0] == "keygen":
            data["keygen"][parts[1]] = cpu_us
        elif parts[0] == "lookup":
            live = re.search(r"live:(\d+)", name).group(1)
            probes = re.search(r"probes:(\d+)", name).group(1)
            data["lookup"].setdefault(probes, {})[live] = run["cpu_time"] * scale * 1000  # ns
        elif parts[0] == "threads":
            shared = re.search(r"shared:(\d)", name).group(1) == "1"
            threads = int(re.search(r"threads:(\d+)", name).group(1))
            key = f"{parts[1]}/{parts[2]}/{'shared' if shared else 'own'}"
            rate = run.get("items_per_second", 0) * (threads if per_thread_rates else 1)
            data["threads"].setdefault(key, {})[str(threads)] = rate
        elif parts[0] == "memory":
            data["memory"] = {k: run[k] for k in ("bytes_imported", "bytes_after_sign",
                                                  "openssl_bytes_imported",
                                                  "openssl_bytes_after_sign") if k in run}
        else:
            op, impl, bits = parts[0], parts[1], parts[2]
            data["ops"].setdefault(op, {}).setdefault(bits, {})[impl] = cpu_us
    if args.instructions and os.path.exists(args.instructions):
        with open(args.instructions) as f:
            for key, value in json.load(f).items():
                op, impl, bits = key.split("/")
                data.setdefault("instructions", {}).setdefault(op, {}).setdefault(
                    bits, {})[impl] = value
    if args.throughput and os.path.exists(args.throughput):
        with open(args.throughput) as f:
            data["throughput"] = json.load(f)
    for peer, path in (("python", args.python), ("node", args.node)):
        try:
            with open(path) as f:
                result = json.load(f)
        except (OSError, ValueError):
            continue
        data[peer] = {"version": result.get("version", ""), "openssl": result.get("openssl", "")}
        for key, value in result.get("results", {}).items():
            op, bits = key.split("/")
            if op == "keygen":
                data["keygen"][peer] = value
            else:
                data["ops"].setdefault(op, {}).setdefault(bits, {})[peer] = value
    with open(args.out, "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)


def fmt(value):
    if value is None:
        return "n/a"
    if value >= 1000:
        return f"{value:,.0f}"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def verdict(ratio, limit, at_least=False):
    if ratio is None:
        return "n/a"
    met = ratio >= limit if at_least else ratio <= limit
    return "met" if met else "**not met**"


def comparator(op, times, counts):
    """The comparator's name for one row: the cheapest same-work path in instructions."""
    if op not in ("public_import", "private_import"):
        return "openssl"
    paths = [p for p in IMPORT_PATHS if counts.get(p)]
    if not paths:
        paths = [p for p in IMPORT_PATHS if times.get(p)]
        return min(paths, key=lambda p: times[p]) if paths else None
    return min(paths, key=lambda p: counts[p])


def ratio_text(a, b, digits=3):
    return f"{a / b:.{digits}f}" if a and b else "n/a"


def run_section(data, lines):
    m = data["machine"]
    load = ", ".join(f"{x:.1f}" for x in m.get("load", []))
    old = data["openssl"].startswith("OpenSSL 3.0")
    lines += [
        f"Measured {data['date']} on {m['cpu']}, {m['cores']} cores, {m.get('os', '')}, "
        f"kernel {m['kernel']}; load average at the start {load}. qarvex and raw OpenSSL: "
        f"{data['openssl']}. Python `cryptography` {data.get('python', {}).get('version', 'n/a')}"
        f" on {data.get('python', {}).get('openssl', 'n/a')}; Node "
        f"{data.get('node', {}).get('version', 'n/a')} on OpenSSL "
        f"{data.get('node', {}).get('openssl', 'n/a')}.",
        "",
        "| Call | Bits | instructions, qarvex / raw | target | | time, qarvex / raw | qarvex µs "
        "| raw µs | raw path | PEM loader µs | Python µs | Node µs |",
        "|---|---:|---:|---:|---|---:|---:|---:|---|---:|---:|---:|",
    ]
    for op, call, limit in TARGETS:
        for bits in SIZES:
            row = data["ops"].get(op, {}).get(str(bits), {})
            ins = data.get("instructions", {}).get(op, {}).get(str(bits), {})
            base = comparator(op, row, ins)
            q, o = row.get("qarvex"), row.get(base)
            iq, io = ins.get("qarvex"), ins.get(base)
            iratio = iq / io if iq and io else None
            lines.append(
                f"| {call} | {bits} | {ratio_text(iq, io)} | ≤ {limit} | "
                f"{verdict(iratio, limit)} | {ratio_text(q, o, 2)} | {fmt(q)} | {fmt(o)} | "
                f"{PATH_NAMES.get(base, 'n/a')} | "
                f"{fmt(row.get('openssl_pem')) if op.endswith('_import') else ''} | "
                f"{fmt(row.get('python'))} | {fmt(row.get('node'))} |")
    lines.append("")
    deprecated = data.get("instructions", {}).get("private_import", {})
    if any(deprecated.get(str(b), {}).get("openssl_deprecated") for b in SIZES):
        lines += ["**Private import against the deprecated RSA path** doing the same work "
                  "(the numbers read from the DER, the same checks, `RSA_new` and `RSA_set0_*`; "
                  "built in the benchmark only)" +
                  (f", target on OpenSSL 3.0 ≤ {DEPRECATED_LIMIT:g} times:" if old else
                   ", for information:"), "",
                  "| Bits | instructions, qarvex / deprecated | | time, qarvex / deprecated | "
                  "deprecated µs |", "|---:|---:|---|---:|---:|"]
        for bits in SIZES:
            ins = deprecated.get(str(bits), {})
            row = data["ops"].get("private_import", {}).get(str(bits), {})
            iq, io = ins.get("qarvex"), ins.get("openssl_deprecated")
            iratio = iq / io if iq and io else None
            lines.append(f"| {bits} | {ratio_text(iq, io)} | "
                         f"{verdict(iratio, DEPRECATED_LIMIT) if old else ''} | "
                         f"{ratio_text(row.get('qarvex'), row.get('openssl_deprecated'), 2)} | "
                         f"{fmt(row.get('openssl_deprecated'))} |")
        lines.append("")
    lines += ["**Combined calls and key generation** (time only, for information: the first "
              "operation on a key includes its setup, and prime search is random):", "",
              "| Calls | Bits | qarvex µs | raw µs | time, qarvex / raw | Python µs | Node µs |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for op, call in COMBINED:
        for bits in SIZES:
            row = data["ops"].get(op, {}).get(str(bits), {})
            lines.append(f"| {call} | {bits} | {fmt(row.get('qarvex'))} | "
                         f"{fmt(row.get('openssl'))} | "
                         f"{ratio_text(row.get('qarvex'), row.get('openssl'), 2)} | "
                         f"{fmt(row.get('python'))} | {fmt(row.get('node'))} |")
    kg = data["keygen"]
    lines += [f"| rsa_GetKey (pair and both PEM files written) | 2048 | {fmt(kg.get('qarvex'))} | "
              f"{fmt(kg.get('openssl'))} | "
              f"{ratio_text(kg.get('qarvex'), kg.get('openssl'), 2)} | "
              f"{fmt(kg.get('python'))} | {fmt(kg.get('node'))} |", ""]

    lk = data["lookup"]
    if lk:
        sizes = sorted({live for row in lk.values() for live in row}, key=int)
        lines += ["**Handle lookup** (`LookupKeyHandle`, nanoseconds; the probed handles are "
                  "visited in turn, spread evenly over all live ones):", "",
                  "| probed handles | " + " | ".join(f"{int(s):,} live" for s in sizes) +
                  " | 1,000,000 / 10 |", "|---|" + "---:|" * (len(sizes) + 1)]
        for probes in sorted(lk, key=int):
            row = lk[probes]
            growth = row["1000000"] / row["10"] if "10" in row and "1000000" in row else None
            lines.append(f"| {probes} | " + " | ".join(fmt(row.get(s)) for s in sizes) +
                         f" | {'n/a' if growth is None else f'{growth:.2f}'} |")
        lines += ["", "Nanoseconds of wall time on a shared machine, for information: a "
                  "lookup takes a shard's lock and a hash table's probe whatever the number of "
                  "live handles, and the few-handle row moves with the load of the moment."]
        lines.append("")

    th = data["threads"]
    if th:
        lines += ["**Threads** (calls per second; scaling = n-thread throughput / (n × "
                  "single-thread throughput)). *own*: each thread its own handle; *shared*: all "
                  "on one. sign and decrypt are the library's internal operations beneath "
                  "`rsa_Sign` and `rsa_PiDec`. Wall time on a machine shared with other work: "
                  "for information, with raw OpenSSL at the same time as the reference.", "",
                  "| Work | Handles | 1 thread | n threads | n | scaling |",
                  "|---|---|---:|---:|---:|---:|"]
        for key in sorted(th):
            counts = th[key]
            n = max(counts, key=int)
            one, many = counts.get("1"), counts.get(n)
            scaling = many / (int(n) * one) if one and many else None
            work, impl, handles = key.split("/")
            lines.append(
                f"| {work} ({impl}) | {handles} | {one:,.0f} | {many:,.0f} | {n} | "
                f"{'n/a' if scaling is None else f'{scaling:.2f}'} |")
        lines.append("")

    tp = data.get("throughput")
    if tp and tp.get("rows"):
        lines += [f"**Throughput** on {tp['cores']} cores ({tp['bits']}-bit key; calls per "
                  "second of all threads together, wall time): the exported calls against raw "
                  "OpenSSL doing the same work on the same number of threads, each thread with "
                  "its own context set up once (SHA-256, `EVP_PKEY_sign` and Base64 encoding; "
                  "Base64 decoding and `EVP_PKEY_decrypt`). *own*: each thread on a key of its "
                  "own; *shared*: all on one key handle, and raw OpenSSL on one shared "
                  f"`EVP_PKEY`. Medians of {tp['rounds']} rounds of {tp['seconds']:g} s per "
                  "row; in each round qarvex and OpenSSL run back to back, alternately first, "
                  "and the ratio is the median of the rounds' ratios. Target at 8 threads: "
                  f"≥ {THROUGHPUT_TARGET}.", "",
                  "| Call | Keys | Threads | qarvex calls/s | raw calls/s | qarvex / raw | "
                  "target |", "|---|---|---:|---:|---:|---:|---|"]
        calls = {"sign": "rsa_Sign", "decrypt": "rsa_PiDec"}
        for row in tp["rows"]:
            judged = row["threads"] == 8
            lines.append(
                f"| {calls.get(row['op'], row['op'])} | {row['keys']} | {row['threads']} | "
                f"{row['qarvex']:,.0f} | {row['openssl']:,.0f} | {row['ratio']:.3f} | "
                f"{verdict(row['ratio'], THROUGHPUT_TARGET, at_least=True) if judged else ''} |")
        lines.append("")

    mem = data["memory"]
    if mem:
        used = mem.get("bytes_after_sign")
        lines += ["**Memory** per live 2048-bit private key handle, heap of the library and "
                  "OpenSSL together (glibc `mallinfo2`, 2,000 handles):", "",
                  "| | after import | after its first signature |", "|---|---:|---:|",
                  f"| qarvex | {fmt(mem.get('bytes_imported'))} | {fmt(used)} |",
                  f"| raw OpenSSL (EVP_PKEY + context) | "
                  f"{fmt(mem.get('openssl_bytes_imported'))} | "
                  f"{fmt(mem.get('openssl_bytes_after_sign'))} |", "",
                  f"Target ≤ 4096 bytes: {verdict(used, 4096)}.", ""]


def plot(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ops = ["encrypt", "decrypt", "sign", "verify", "public_import", "private_import"]
    fig, axes = plt.subplots(2, 3, figsize=(13, 7.5))
    for ax, op in zip(axes.flat, ops):
        for data, style in runs:
            rows = data["ops"].get(op, {})
            for impl, colour in (("qarvex", "tab:blue"), ("openssl", "tab:orange"),
                                 ("python", "tab:green"), ("node", "tab:red")):
                counts = data.get("instructions", {}).get(op, {})

                def pick(b):
                    row = rows.get(str(b), {})
                    name = (comparator(op, row, counts.get(str(b), {}))
                            if impl == "openssl" else impl)
                    return row.get(name) if name else None
                xs = [b for b in SIZES if pick(b)]
                if not xs:
                    continue
                ys = [pick(b) for b in xs]
                version = data["openssl"].split()[1] if data["openssl"] else data["label"]
                ax.plot(xs, ys, style, color=colour, marker="o", markersize=3,
                        label=f"{impl}, OpenSSL {version} run")
        ax.set_title(op.replace("_", " "))
        ax.set_xticks(SIZES)
        ax.set_yscale("log")
        ax.set_xlabel("key bits")
        ax.set_ylabel("µs per call")
        ax.grid(True, which="both", alpha=0.3)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=8)
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    fig.savefig(path, dpi=90)


def render(args):
    runs = {}
    for path in sorted(glob.glob(os.path.join(args.data, "*.json"))):
        with open(path) as f:
            data = json.load(f)
        runs[data["label"]] = data
    lines = ["# Performance", "",
             "Written by `make bench`, `make bench-openssl35` and `make bench-openssl40` from "
             "the data files beside this page, one table per OpenSSL version. The benchmark "
             "reports; it never fails a build.", "",
             "Each row is judged by its **instruction ratio**: the instructions per call of "
             "qarvex against raw OpenSSL doing the same job, counted by callgrind "
             "(`tools/bench/instructions.sh`), which do not move with the load of the machine. "
             "The time ratio (median CPU time of 9 randomly interleaved repetitions, one core) "
             "stands beside it for information. The raw paths (`bench/qarvex_bench.cpp`, "
             "`bench/raw_imports.cpp`):", "",
             "- operations: `EVP_PKEY_encrypt`, `_decrypt`, `_sign`, `_verify` through one "
             "`EVP_PKEY_CTX` per key set up once and reused, SHA-256 through a digest fetched "
             "once and a reused `EVP_MD_CTX`, Base64 by `EVP_EncodeBlock`/`EVP_DecodeBlock`;",
             "- public import: the PEM's Base64 decoded by `EVP_DecodeUpdate`, then the cheaper "
             "of `d2i_PUBKEY` and the DER read with `ASN1_get_object` and built by "
             "`EVP_PKEY_fromdata` (a context reused);",
             "- private import, the same work as `rsa_SetPiKey`: the key read and built (the "
             "cheaper of `d2i_PrivateKey` with the numbers read back by "
             "`EVP_PKEY_get_bn_param`, and the DER read with `ASN1_get_object` and built by "
             "`EVP_PKEY_fromdata`), and the same consistency checks by `BN_` arithmetic "
             "(qarvex's own are constant-time): p·q = n, 0 < d < n, dP < p−1, dQ < q−1, "
             "qInv < p, e·dP ≡ 1 mod (p−1), e·dQ ≡ 1 mod (q−1), e·d ≡ 1 mod (p−1) and "
             "mod (q−1), q·qInv ≡ 1 mod p.", "",
             "The *raw path* column names the comparator of each row. *PEM loader*: "
             "`PEM_read_bio_PUBKEY` / `PEM_read_bio_PrivateKey` (OpenSSL's decoders).", "",
             "![Cost per call against key size](performance.png)", ""]
    titles = {"openssl30": "OpenSSL 3.0 (the host, Debian 12)",
              "openssl35": "OpenSSL 3.5 (Debian 13 system in the build tree)",
              "openssl40": "OpenSSL 4.0 (Debian unstable system, OpenSSL from experimental)"}
    for label in sorted(runs):
        lines += [f"## {titles.get(label, label)}", ""]
        run_section(runs[label], lines)
    # The Windows run (`make bench-windows`) is written by hand beside the data files.
    windows = os.path.join(args.data, "windows.md")
    if os.path.exists(windows):
        with open(windows) as f:
            lines += [f.read().rstrip(), ""]
    if os.path.exists(args.notes):
        with open(args.notes) as f:
            lines += [f.read().rstrip(), ""]
    with open(args.doc, "w") as f:
        f.write("\n".join(lines))
    styles = {"openssl30": "-", "openssl35": ":", "openssl40": "--"}
    plot([(runs[l], styles.get(l, "--")) for l in sorted(runs)], args.plot)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("collect")
    for option in ("--label", "--qarvex", "--python", "--node", "--out"):
        c.add_argument(option, required=True)
    c.add_argument("--instructions", default="")
    c.add_argument("--throughput", default="")
    r = sub.add_parser("render")
    r.add_argument("--data", required=True)
    r.add_argument("--doc", required=True)
    r.add_argument("--plot", required=True)
    r.add_argument("--notes", default="")
    args = parser.parse_args()
    collect(args) if args.command == "collect" else render(args)


if __name__ == "__main__":
    main()
