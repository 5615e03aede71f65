#!/usr/bin/env python3
"""Side-by-side load on the webhook server, nginx and a Node receiver; prints one table.

Usage: bench/run_bench.py [--build DIR] [--seconds N] [--rounds N] [--threads 2,4,8,15]
                          [--out FILE] [--before DIR] [--only-record-load]
                          [--only-inbound-record]

Run through `make bench`, which installs the tools, builds the servers and, where it can, moves
the whole run into a private network namespace. Every figure is measured in this one run; compare
the ratios, not the absolute numbers across machines.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANCHORS = os.path.join(ROOT, "bench", "anchors")
TOKEN = "bench-token"
CLK_TCK = os.sysconf("SC_CLK_TCK")
READ_CALLS = ("read", "readv", "recvfrom", "recvmsg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def process_tree(pid):
    """The pid and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / CLK_TCK


class Server:
    def __init__(self, name, argv, port=None, env=None, reads_port=False):
        self.name = name
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE if reads_port else self.log,
                                     stderr=self.log, env=env, start_new_session=True)
        if reads_port:
            self.port = int(self.proc.stdout.readline())
        else:
            self.port = port
        wait_for_port(self.port)
        self.pids = process_tree(self.proc.pid)

    def url(self):
        return f"http://127.0.0.1:{self.port}/bb/webhook?token={TOKEN}"

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def wrk(url, body, seconds, threads=2, connections=32):
    env = dict(os.environ, BENCH_BODY=body)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds:g}s",
                          "-s", os.path.join(ANCHORS, "post.lua"), url],
                         capture_output=True, text=True, env=env, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rate": rate, "requests": total, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "errors": errors.group(1) if errors else ""}


def openloop(binary, url, body, rate, seconds, warm=1.0, connections=32):
    out = subprocess.run([binary, "-u", url, "-r", str(rate), "-d", str(seconds), "-w", str(warm),
                          "-c", str(connections), "-b", body],
                         capture_output=True, text=True, check=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("RESULT"))
    return {k: v for k, v in (item.split("=", 1) for item in line.split()[1:])}


def syscall_counts(pids, seconds, events):
    """Counts of the named syscalls (None: all of them) made by pids over `seconds`."""
    if events is None:
        spec = ["-e", "raw_syscalls:sys_enter"]
    else:
        spec = sum((["-e", f"syscalls:sys_enter_{e}"] for e in events), [])
    cmd = ["perf", "stat", "-x", ",", "--no-big-num"] + spec + ["-p", ",".join(map(str, pids)),
                                                                   "--", "sleep", str(seconds)]
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    return proc


def read_perf(proc):
    _, err = proc.communicate()
    total = 0
    for line in err.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[0].strip().isdigit():
            total += int(parts[0])
    return total


def closed_loop(server, args, bodies):
    """One closed-loop round: the rate and the CPU per request."""
    pids = process_tree(server.proc.pid)
    before = cpu_seconds(pids)
    closed = wrk(server.url(), bodies["small"], args.seconds)
    cpu = cpu_seconds(pids) - before
    return {"rate": closed["rate"], "cpu_us": 1e6 * cpu / max(closed["requests"], 1),
            "non2xx": closed["non2xx"], "errors": closed["errors"]}


def median_round(rounds):
    """The round with the median rate, its CPU figure with it; errors of any round kept."""
    ordered = sorted(rounds, key=lambda r: r["rate"])
    row = dict(ordered[len(ordered) // 2])
    row["rates"] = [r["rate"] for r in rounds]
    row["non2xx"] = sum(r["non2xx"] for r in rounds)
    row["errors"] = "; ".join(r["errors"] for r in rounds if r["errors"])
    return row


def measure(server, args, bodies, row):
    """Syscalls per request, the open-loop p99, the 1 MiB bodies."""
    small = bodies["small"]
    pids = process_tree(server.proc.pid)

    # Syscalls per request under the closed loop, counted over a run of their own so that perf's
    # start-up does not shift the rate above.
    counter = syscall_counts(pids, 3.6, None)
    time.sleep(0.3)
    loaded = wrk(server.url(), small, 3)
    row["syscalls"] = read_perf(counter) / max(loaded["requests"], 1)

    # And at a moderate fixed rate, where every request is answered in the window and a server's
    # threads are woken for each request rather than kept busy.
    rate, seconds = 2000, 3
    counter = syscall_counts(pids, seconds + 1.5, None)
    time.sleep(0.3)
    result = openloop(args.openloop, server.url(), small, rate, seconds, warm=0)
    row["syscalls_2000"] = read_perf(counter) / max(int(result["done"]), 1)

    fixed = openloop(args.openloop, server.url(), small, args.rate, args.seconds)
    row["p99_ms"] = float(fixed["p99_ms"])
    row["p50_ms"] = float(fixed["p50_ms"])

    for kind in ("text", "attachments"):
        body = bodies[kind]
        counter = syscall_counts(pids, 4.5, READ_CALLS)
        time.sleep(0.3)
        result = openloop(args.openloop, server.url(), body, 50, 3, warm=0.5, connections=4)
        reads = read_perf(counter)
        row[f"mib_{kind}_p50_ms"] = float(result["p50_ms"])
        row[f"mib_{kind}_reads"] = reads / max(int(result["done"]), 1) / (
            os.path.getsize(body) / 1048576)
    return row


def record_load(args, binary, scratch, bodies):
    """p50 and p99 at 2,000 posts/s, each server alone and while messages go through a record of
    sends on its threads; the rounds alternate between the two."""
    rows = {}
    for n in args.threads.split(","):
        pair = {}
        folder = tempfile.mkdtemp(prefix="record-", dir=scratch)
        started = time.monotonic()
        for name, extra in ((f"server {n}t", []), (f"server {n}t + record", [folder])):
            pair[name] = Server(name, [binary, "0", TOKEN, n, os.path.join(scratch, f"debug-r{n}.log")]
                                + extra, reads_port=True)
        try:
            results = {name: [] for name in pair}
            for r in range(args.rounds):
                for name, server in pair.items():
                    print(f"bench: record load round {r + 1}/{args.rounds}, {name}...",
                          file=sys.stderr, flush=True)
                    results[name].append(openloop(args.openloop, server.url(), bodies["small"],
                                                  2000, args.seconds))
        finally:
            for server in pair.values():
                server.stop()
        elapsed = time.monotonic() - started
        for name, runs in results.items():
            ordered = sorted(runs, key=lambda x: float(x["p99_ms"]))
            middle = ordered[len(ordered) // 2]
            row = {"p50_ms": float(middle["p50_ms"]), "p99_ms": float(middle["p99_ms"]),
                   "p99s": [float(x["p99_ms"]) for x in runs]}
            found = re.search(r"record messages: (\d+)", pair[name].output())
            if found:
                row["record_per_s"] = int(found.group(1)) / elapsed
            rows[name] = row
    return rows


def inbound_record_load(args, binary, scratch, bodies):
    """p50 and p99 at 2,000 posts/s and the peak rate (wrk), each server as it was and with every
    new message held in the inbound record; the rounds alternate between the two."""
    rows = {}
    for n in args.threads.split(","):
        pair = {}
        folder = tempfile.mkdtemp(prefix="inbound-", dir=scratch)
        for name, extra in ((f"server {n}t", []), (f"server {n}t + inbound record", [folder, "inbound"])):
            pair[name] = Server(name, [binary, "0", TOKEN, n, os.path.join(scratch, f"debug-i{n}.log")]
                                + extra, reads_port=True)
        try:
            results = {name: [] for name in pair}
            peaks = {name: [] for name in pair}
            for r in range(args.rounds):
                for name, server in pair.items():
                    print(f"bench: inbound record round {r + 1}/{args.rounds}, {name}...",
                          file=sys.stderr, flush=True)
                    results[name].append(openloop(args.openloop, server.url(), bodies["small"],
                                                  2000, args.seconds))
                    peaks[name].append(wrk(server.url(), bodies["small"], args.seconds)["rate"])
        finally:
            for server in pair.values():
                server.stop()
        for name, runs in results.items():
            ordered = sorted(runs, key=lambda x: float(x["p99_ms"]))
            middle = ordered[len(ordered) // 2]
            row = {"p50_ms": float(middle["p50_ms"]), "p99_ms": float(middle["p99_ms"]),
                   "p99s": [float(x["p99_ms"]) for x in runs],
                   "peak_rps": sorted(peaks[name])[len(peaks[name]) // 2],
                   "peaks": peaks[name]}
            found = re.search(r"inbound messages held: (\d+)", pair[name].output())
            if found:
                row["held"] = int(found.group(1))
            rows[name] = row
    return rows


def print_inbound_table(rows):
    names = list(rows)

    def line(label, cells):
        print(f"| {label} | " + " | ".join(cells) + " |")

    print("\nWith every new message held in the inbound record (written by its own thread, let go "
          "of 20 ms later): 2000/s offered, median of the rounds; peak from wrk -t2 -c32\n")
    line("", names)
    print("|---" * (len(names) + 1) + "|")
    line("2000/s offered, p50 (ms)", [f"{rows[n]['p50_ms']:.3f}" for n in names])
    line("2000/s offered, p99 (ms)", [f"{rows[n]['p99_ms']:.3f}" for n in names])
    line("p99 of each round (ms)", [" / ".join(f"{v:.2f}" for v in rows[n]["p99s"]) for n in names])
    line("peak requests/s", [f"{rows[n]['peak_rps']:,.0f}" for n in names])
    line("peak of each round", [" / ".join(f"{v:,.0f}" for v in rows[n]["peaks"]) for n in names])
    line("messages held", [f"{rows[n]['held']:,}" if "held" in rows[n] else "—" for n in names])
    plain = [n for n in names if not n.endswith("+ inbound record")]
    for n in plain:
        held = n + " + inbound record"
        if held in rows:
            print(f"{n}: p99 with/without {rows[held]['p99_ms'] / rows[n]['p99_ms']:.3f}, "
                  f"peak with/without {rows[held]['peak_rps'] / rows[n]['peak_rps']:.3f}")


def print_record_table(rows):
    names = list(rows)

    def line(label, cells):
        print(f"| {label} | " + " | ".join(cells) + " |")

    print("\nWhile messages go through the record of sends on the server's threads (begin, settle, "
          "acknowledgement accepted, back to back): 2000/s offered, median of the rounds' p99\n")
    line("", names)
    print("|---" * (len(names) + 1) + "|")
    line("2000/s offered, p50 (ms)", [f"{rows[n]['p50_ms']:.3f}" for n in names])
    line("2000/s offered, p99 (ms)", [f"{rows[n]['p99_ms']:.3f}" for n in names])
    line("p99 of each round (ms)", [" / ".join(f"{v:.2f}" for v in rows[n]["p99s"]) for n in names])
    line("messages through the record per s",
         [f"{rows[n]['record_per_s']:,.0f}" if "record_per_s" in rows[n] else "—" for n in names])


def long_text(size):
    # Realistic text: escapes, line breaks, quotes and characters outside ASCII.
    piece = ("Hi! Is the house on 12 Elm St. still available? \\\"Yes\\\" \\u2014 we'd love a "
             "viewing\\n\\tCaf\u00e9 \u00fcber na\u00efve \U0001F600 ")
    head = ('{"type":"new-message","data":{"guid":"p:0/1A2B","isFromMe":false,'
            '"dateCreated":1714564800000,"handle":{"address":"+15551234567"},'
            '"chats":[{"guid":"SMS;-;+15551234567","chatIdentifier":"+15551234567"}],"text":"')
    tail = '"}}'
    body = head.encode()
    unit = piece.encode()
    while len(body) + len(unit) + len(tail) <= size:
        body += unit
    return body + tail.encode()


def many_attachments(size):
    head = b'{"type":"new-message","data":{"guid":"g","handle":{"address":"+15551234567"},"attachments":['
    tail = b"]}}"
    body = head
    i = 0
    while True:
        item = ((b"," if i else b"") + json.dumps(
            {"guid": f"at_{i}", "mimeType": "image/jpeg", "totalBytes": str(1000 + i),
             "transferName": f"IMG_{i}.JPG"}, separators=(",", ":")).encode())
        if len(body) + len(item) + len(tail) > size:
            return body + tail
        body += item
        i += 1


def dispatch_times(binary):
    """The in-process read and dispatch of the 1 MiB bodies, from bench_webhook, in ms."""
    out = subprocess.run([binary, "--benchmark_filter=/1048576", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], capture_output=True, text=True,
                         check=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        times[b["name"].split("/")[0]] = b["real_time"] / (1000 if b["time_unit"] == "us" else 1)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3,
                        help="closed-loop rounds per server, alternating between the servers")
    parser.add_argument("--rate", type=int, default=5000)
    parser.add_argument("--threads", default=f"2,4,8,{os.cpu_count()}")
    parser.add_argument("--out", help="also write the rows as JSON here")
    parser.add_argument("--before", help="a build of an earlier commit, measured in the same run")
    parser.add_argument("--only-record-load", action="store_true",
                        help="only the webhook server's latency while the record of sends is busy")
    parser.add_argument("--only-inbound-record", action="store_true",
                        help="only the webhook server with and without the inbound record")
    args = parser.parse_args()
    args.openloop = os.path.join(args.build, "bench", "openloop")
    server_bin = os.path.join(args.build, "bench", "webhook_bench_server")

    scratch = tempfile.mkdtemp(prefix="vessaro-bench-")
    bodies = {"small": os.path.join(ANCHORS, "body.json")}
    if args.only_record_load:
        try:
            print_record_table(record_load(args, server_bin, scratch, bodies))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        return
    if args.only_inbound_record:
        try:
            print_inbound_table(inbound_record_load(args, server_bin, scratch, bodies))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        return
    for kind, make in (("text", long_text), ("attachments", many_attachments)):
        bodies[kind] = os.path.join(scratch, f"{kind}.json")
        with open(bodies[kind], "wb") as f:
            f.write(make(1048576))

    nginx_dir = os.path.join(scratch, "nginx")
    os.makedirs(os.path.join(nginx_dir, "body"))
    nginx_port = free_port()
    with open(os.path.join(ANCHORS, "nginx.conf")) as f:
        conf = f.read().replace("@PORT@", str(nginx_port)).replace("@DIR@", nginx_dir)
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        f.write(conf)

    servers = [
        ("nginx", lambda: Server("nginx", ["nginx", "-p", nginx_dir, "-c",
                                           os.path.join(nginx_dir, "nginx.conf")], nginx_port)),
        ("node", lambda: (lambda p: Server("node", ["node", os.path.join(
            ANCHORS, "node_receiver.js"), str(p)], p))(free_port())),
    ]
    builds = [("", server_bin)]
    if args.before:
        builds.insert(0, ("before ", os.path.join(args.before, "bench", "webhook_bench_server")))
    for n in args.threads.split(","):
        for prefix, binary in builds:
            name = f"{prefix}server {n}t"
            servers.append((name, lambda name=name, binary=binary, n=n, k=len(servers): Server(
                name, [binary, "0", TOKEN, n, os.path.join(scratch, f"debug-{k}.log")],
                reads_port=True)))

    # Every server runs for the whole run, idle but for its turn, so that the closed-loop rounds
    # can alternate between them: a slow spell of the machine then touches every column alike,
    # and each figure is the median of its rounds.
    running = {}
    rows = {}
    try:
        for name, start in servers:
            running[name] = start()
            wrk(running[name].url(), bodies["small"], 1)  # warm-up
        rounds = {name: [] for name in running}
        for r in range(args.rounds):
            for name, server in running.items():
                print(f"bench: round {r + 1}/{args.rounds}, {name}...", file=sys.stderr, flush=True)
                rounds[name].append(closed_loop(server, args, bodies))
        for name, server in running.items():
            print(f"bench: {name}, fixed rates and large bodies...", file=sys.stderr, flush=True)
            rows[name] = measure(server, args, bodies, median_round(rounds[name]))
    finally:
        for server in running.values():
            server.stop()

    record_rows = record_load(args, server_bin, scratch, bodies)
    inbound_rows = inbound_record_load(args, server_bin, scratch, bodies)

    dispatch = {}
    for prefix, build in ([("before ", args.before)] if args.before else []) + [("", args.build)]:
        bench_webhook = os.path.join(build, "bench", "bench_webhook")
        if os.path.exists(bench_webhook):
            for name, ms in dispatch_times(bench_webhook).items():
                dispatch[prefix + name] = ms
    shutil.rmtree(scratch, ignore_errors=True)

    print_table(rows, dispatch, args)
    print_record_table(record_rows)
    print_inbound_table(inbound_rows)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"rows": rows, "dispatch_ms": dispatch, "record_load": record_rows,
                       "inbound_record": inbound_rows}, f,
                      indent=1)


def print_table(rows, dispatch, args):
    names = list(rows)
    nginx, node = rows.get("nginx"), rows.get("node")

    def line(label, cells):
        print(f"| {label} | " + " | ".join(cells) + " |")

    print(f"\nwrk -t2 -c32 -d{args.seconds:g}s, median of {args.rounds} alternating rounds, "
          "315-byte new-message body; "
          f"open loop at {args.rate}/s; 1 MiB bodies at 50/s on 4 connections\n")
    line("", names)
    print("|---" * (len(names) + 1) + "|")
    line("requests/s", [f"{rows[n]['rate']:,.0f}" for n in names])
    line("x nginx", [f"{rows[n]['rate'] / nginx['rate']:.2f}" for n in names])
    line("x Node", [f"{rows[n]['rate'] / node['rate']:.2f}" for n in names])
    line("CPU per request (µs)", [f"{rows[n]['cpu_us']:.1f}" for n in names])
    line("syscalls per request", [f"{rows[n]['syscalls']:.1f}" for n in names])
    line("syscalls per request at 2000/s", [f"{rows[n]['syscalls_2000']:.1f}" for n in names])
    line(f"{args.rate}/s offered, p50 (ms)", [f"{rows[n]['p50_ms']:.3f}" for n in names])
    line(f"{args.rate}/s offered, p99 (ms)", [f"{rows[n]['p99_ms']:.3f}" for n in names])
    for kind in ("text", "attachments"):
        line(f"1 MiB {kind}, p50 (ms)", [f"{rows[n][f'mib_{kind}_p50_ms']:.2f}" for n in names])
        line(f"1 MiB {kind}, reads per MiB",
             [f"{rows[n][f'mib_{kind}_reads']:.0f}" for n in names])
    bad = [n for n in names if rows[n]["non2xx"] or rows[n]["errors"]]
    for n in bad:
        print(f"\n{n}: non-2xx {rows[n]['non2xx']}, socket errors {rows[n]['errors'] or 0}")
    if dispatch:
        print("\nIn-process read and dispatch of 1 MiB bodies (bench_webhook): " + ", ".join(
            f"{k} {v:.2f} ms" for k, v in dispatch.items()))


if __name__ == "__main__":
    main()
