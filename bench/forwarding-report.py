#!/usr/bin/env python3
"""Prints the port-forwarding table from the figures `bench/run.sh forwarding` collected.

Columns: direct (no forwarder), skeinlet, an earlier skeinlet when one was measured
(BENCH_BASELINE), haproxy and socat; the ratios compare skeinlet with
each peer, next to the targets: TCP throughput at least 1.0x haproxy, connection rate at least
0.8x haproxy, everything at least 3x socat; UDP exchanges at least 2x socat; kept-alive HTTP
requests at least 1.0x haproxy. A second table has kept-alive requests through the HTTP proxy
node (skeinlet-http) next to direct: at least 0.75x."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import (connections_per_s, gbit_per_s, kib_per_tunnel, read_results,  # noqa: E402
                    requests_per_s, syscalls_per_request)


def ratio_cell(a, b, higher, target):
    """One ratio column: how a compares with b (higher is better or not), and the verdict
    against the target where there is one."""
    if not a or not b:
        return f"{'-':>14}"
    ratio = a / b if higher else b / a
    verdict = "" if target is None else (" met" if ratio >= target else " MISSED")
    return f"{ratio:>9.2f}x{verdict:<5}"


def exchanges_per_s(run, workload):
    f = run.get(workload, {})
    if not f.get("seconds") or not f.get("completed"):
        return None
    return f["completed"] / f["seconds"]


def cpu_us_per_exchange(run, workload):
    f = run.get(workload, {})
    if f.get("cpu_seconds") is None or not f.get("completed"):
        return None
    return f["cpu_seconds"] / f["completed"] * 1e6


def fmt(v, digits=2):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:.{digits}f}"


def main():
    path, tunnels, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    runs, _ = read_results(path)
    # label, figure, higher is better, target against haproxy, target against socat
    rows = [
        ("TCP one stream, Gbit/s", lambda r: gbit_per_s(r, "stream1", 1), True, 1.0, 3.0),
        ("TCP eight streams, Gbit/s", lambda r: gbit_per_s(r, "stream8", 8), True, 1.0, 3.0),
        ("TCP connections/s", connections_per_s, True, 0.8, 3.0),
        (f"KiB per idle connection ({tunnels})", lambda r: kib_per_tunnel(r, tunnels), False,
         None, None),
        ("kept-alive HTTP requests/s", requests_per_s, True, 1.0, None),
        ("system calls per request", syscalls_per_request, False, None, None),
        ("UDP exchanges/s, 1 sender", lambda r: exchanges_per_s(r, "udp1"), True, None, 2.0),
        ("UDP exchanges/s, 64 senders", lambda r: exchanges_per_s(r, "udp64"), True, None, 2.0),
        ("UDP CPU µs per exchange, 1 sender", lambda r: cpu_us_per_exchange(r, "udp1"), False,
         None, None),
        ("UDP CPU µs per exchange, 64 senders", lambda r: cpu_us_per_exchange(r, "udp64"), False,
         None, None),
    ]
    # An earlier build measured in the same run (BENCH_BASELINE) gets a column and a ratio.
    with_base = "skeinlet-base" in runs
    names = ["direct", "skeinlet"] + (["skeinlet-base"] if with_base else []) + ["haproxy", "socat"]
    print(f"port forwarding on loopback, {seconds} s per timed workload")
    print(f"{'':36}" + "".join(f"{n:>14}" for n in names) + f"{'vs haproxy':>14}{'vs socat':>14}"
          + (f"{'vs base':>14}" if with_base else ""))
    for label, figure, higher, to_haproxy, to_socat in rows:
        v = {n: figure(runs[n]) if n in runs else None for n in names}
        line = f"{label:36}" + "".join(f"{fmt(v[n]):>14}" for n in names)
        peers = (("haproxy", to_haproxy), ("socat", to_socat))
        for peer, target in peers + ((("skeinlet-base", None),) if with_base else ()):
            a, b = v["skeinlet"], v[peer]
            line += ratio_cell(a, b, higher, target)
        print(line)
    print("(KiB per idle connection: the forwarder process's resident growth; socat forks a")
    print(" process per connection, so its parent's growth says nothing of its cost; CPU per")
    print(" exchange: the forwarder's processes, socat's forked children included; system calls:")
    print(" those perf saw in the proxy's first process, so not socat's forked children)")
    http_table(runs)


def http_table(runs):
    """Kept-alive requests through the HTTP proxy node (absolute form, then relayed)."""
    if "skeinlet-http" not in runs:
        return
    names = [n for n in ("direct", "skeinlet-http", "skeinlet-http-base", "skeinlet", "haproxy")
             if n in runs]
    print()
    print("kept-alive HTTP requests through the HTTP proxy node")
    print(f"{'':36}" + "".join(f"{n:>20}" for n in names) + f"{'vs direct':>14}"
          + (f"{'vs base':>14}" if "skeinlet-http-base" in runs else ""))
    for label, figure, higher in (("requests/s", requests_per_s, True),
                                  ("system calls per request", syscalls_per_request, False)):
        v = {n: figure(runs[n]) for n in names}
        line = f"{label:36}" + "".join(f"{fmt(v[n]):>20}" for n in names)
        peers = [("direct", 0.75 if higher else None)]
        if "skeinlet-http-base" in runs:
            peers.append(("skeinlet-http-base", None))
        for peer, target in peers:
            a, b = v["skeinlet-http"], v.get(peer)
            line += ratio_cell(a, b, higher, target)
        print(line)
    closed_by_proxy(runs, "skeinlet-http")


def closed_by_proxy(runs, name):
    """wrk counts a connection the proxy ended after its answer as a socket error: say so, with
    the rate reached over the new connections, instead of leaving a bare '-'."""
    f = runs[name].get("keepalive", {})
    if not f.get("errors") or not f.get("seconds"):
        return
    print(f"({name}: {int(f['errors']):,} of {int(f['requests']):,} requests ended with the proxy "
          f"closing the connection,\n {f['requests'] / f['seconds']:,.0f} requests/s over new "
          "connections: on the direct route each request goes out with Connection: close,\n"
          " so that a later request on the connection can never reach the first one's target)")


if __name__ == "__main__":
    main()
