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

# Operation, what qarvex is compared with, the largest ratio allowed.
TARGETS = [
    ("encrypt", "rsa_PuEnc", "openssl", 1.05),
    ("decrypt", "rsa_PiDec", "openssl", 1.02),
    ("sign", "rsa_Sign", "openssl", 1.02),
    ("verify", "rsa_Check", "openssl", 1.05),
    ("public_import", "rsa_SetPuKey", "openssl", 1.0),
    ("private_import", "rsa_SetPiKey", "openssl", 1.5),
    ("import_sign_free", "rsa_SetPiKey + rsa_Sign + rsa_Free", "openssl", 1.05),
    ("import_encrypt_free", "rsa_SetPuKey + rsa_PuEnc + rsa_Free", "openssl", 1.05),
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


def run_section(data, lines):
    m = data["machine"]
    load = ", ".join(f"{x:.1f}" for x in m.get("load", []))
    lines += [
        f"Measured {data['date']} on {m['cpu']}, {m['cores']} cores, {m.get('os', '')}, "
        f"kernel {m['kernel']}; load average at the start {load}. qarvex and raw OpenSSL: "
        f"{data['openssl']}. Python `cryptography` {data.get('python', {}).get('version', 'n/a')}"
        f" on {data.get('python', {}).get('openssl', 'n/a')}; Node "
        f"{data.get('node', {}).get('version', 'n/a')} on OpenSSL "
        f"{data.get('node', {}).get('openssl', 'n/a')}.",
        "",
        "Microseconds per call (median CPU time). *openssl*: OpenSSL's fastest path for the same "
        "job (Base64 and `d2i_` for imports; EVP with a reused context plus the Base64 work for "
        "operations). *PEM loader*: `PEM_read_bio_PUBKEY` / `PEM_read_bio_PrivateKey`.",
        "",
        "*Instructions*: the ratio of instructions per call, qarvex to openssl, counted by "
        "callgrind (`tools/bench/instructions.sh`); unlike time it does not move with the load "
        "of the machine.",
        "",
        "| Call | Bits | qarvex | openssl | ratio | target | | instructions | "
        "PEM loader | Python | Node |",
        "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|",
    ]
    for op, call, base, limit in TARGETS:
        for bits in SIZES:
            row = data["ops"].get(op, {}).get(str(bits), {})
            q, o = row.get("qarvex"), row.get(base)
            ratio = q / o if q and o else None
            ins = data.get("instructions", {}).get(op, {}).get(str(bits), {})
            iratio = (f"{ins['qarvex'] / ins['openssl']:.3f}"
                      if ins.get("qarvex") and ins.get("openssl") else "")
            lines.append(
                f"| {call} | {bits} | {fmt(q)} | {fmt(o)} | "
                f"{'n/a' if ratio is None else f'{ratio:.2f}'} | ≤ {limit} | "
                f"{verdict(ratio, limit)} | {iratio} | {fmt(row.get('openssl_pem'))} | "
                f"{fmt(row.get('python'))} | {fmt(row.get('node'))} |")
    kg = data["keygen"]
    ratio = kg["qarvex"] / kg["openssl"] if kg.get("qarvex") and kg.get("openssl") else None
    lines.append(
        f"| rsa_GetKey | 2048 | {fmt(kg.get('qarvex'))} | {fmt(kg.get('openssl'))} | "
        f"{'n/a' if ratio is None else f'{ratio:.2f}'} | ≤ 1.1 | {verdict(ratio, 1.1)} | | | "
        f"{fmt(kg.get('python'))} | {fmt(kg.get('node'))} |")
    lines += ["", "Key generation: OpenSSL generates the pair and writes the two PEM files "
              "(SubjectPublicKeyInfo, PKCS #1); medians of single runs, as prime search is "
              "random.", ""]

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
        row = lk.get("8", {})
        if "10" in row and "1000000" in row:
            growth = row["1000000"] / row["10"]
            lines += ["", f"Target (a host's own few handles, 10 against 1,000,000 live): "
                      f"{growth:.2f}, ≤ 1.10: {verdict(growth, 1.10)}."]
        lines.append("")

    th = data["threads"]
    if th:
        lines += ["**Threads** (calls per second; scaling = n-thread throughput / (n × "
                  "single-thread throughput)). *own*: each thread its own handle; *shared*: all "
                  "on one. sign and decrypt are the library's internal operations beneath "
                  "`rsa_Sign` and `rsa_PiDec`.", "",
                  "| Work | Handles | 1 thread | n threads | n | scaling | target | |",
                  "|---|---|---:|---:|---:|---:|---:|---|"]
        for key in sorted(th):
            counts = th[key]
            n = max(counts, key=int)
            one, many = counts.get("1"), counts.get(n)
            scaling = many / (int(n) * one) if one and many else None
            work, impl, handles = key.split("/")
            limit = 0.85 if handles == "own" else 0.7
            target = f"≥ {limit}" if impl == "qarvex" else "(reference)"
            lines.append(
                f"| {work} ({impl}) | {handles} | {one:,.0f} | {many:,.0f} | {n} | "
                f"{'n/a' if scaling is None else f'{scaling:.2f}'} | {target} | "
                f"{verdict(scaling, limit, True) if impl == 'qarvex' else ''} |")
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
                xs = [b for b in SIZES if rows.get(str(b), {}).get(impl)]
                if not xs:
                    continue
                ys = [rows[str(b)][impl] for b in xs]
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
             "Written by `make bench` (and `make bench-openssl35` for the second section) from "
             "the data files beside this page. The benchmark reports; it never fails a build.",
             "", "![Cost per call against key size](performance.png)", ""]
    titles = {"openssl30": "With the system's OpenSSL (Debian 12)",
              "openssl35": "With OpenSSL 3.5 (Debian 13 system in the build tree)"}
    for label in sorted(runs):
        lines += [f"## {titles.get(label, label)}", ""]
        run_section(runs[label], lines)
    if os.path.exists(args.notes):
        with open(args.notes) as f:
            lines += [f.read().rstrip(), ""]
    with open(args.doc, "w") as f:
        f.write("\n".join(lines))
    styles = {"openssl30": "-", "openssl35": ":"}
    plot([(runs[l], styles.get(l, "--")) for l in sorted(runs)], args.plot)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("collect")
    for option in ("--label", "--qarvex", "--python", "--node", "--out"):
        c.add_argument(option, required=True)
    c.add_argument("--instructions", default="")
    r = sub.add_parser("render")
    r.add_argument("--data", required=True)
    r.add_argument("--doc", required=True)
    r.add_argument("--plot", required=True)
    r.add_argument("--notes", default="")
    args = parser.parse_args()
    collect(args) if args.command == "collect" else render(args)


if __name__ == "__main__":
    main()
