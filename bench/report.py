#!/usr/bin/env python3
"""Prints the benchmark table from the figures bench/run.sh collected.

Each input line is `NAME WORKLOAD key=value ...` as skein_loadgen printed it. The columns are
direct (no proxy), skeinlet, an earlier skeinlet when one was measured (the -base columns) and
the peers; the ratios compare skeinlet with the best peer of each row, with direct and with the
earlier skeinlet."""
import sys

GIB = 1 << 30


def read_results(path):
    runs = {}
    order = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) < 2:
                continue
            name, workload = words[0], words[1]
            figures = {}
            for word in words[2:]:
                key, _, value = word.partition("=")
                try:
                    figures[key] = float(value)
                except ValueError:
                    figures[key] = value
            if name not in runs:
                runs[name] = {}
                order.append(name)
            runs[name][workload] = figures
    return runs, order


def gbit_per_s(run, workload, streams):
    f = run.get(workload, {})
    if f.get("established") != streams or not f.get("seconds") or not f.get("bytes"):
        return None
    return f["bytes"] * 8 / f["seconds"] / 1e9


def connections_per_s(run, workload="rate"):
    f = run.get(workload, {})
    if not f.get("seconds") or not f.get("completed"):
        return None
    return f["completed"] / f["seconds"]


def requests_per_s(run, workload="keepalive"):
    """Kept-alive HTTP requests per second (wrk); none when any request failed."""
    f = run.get(workload, {})
    if not f.get("seconds") or not f.get("requests") or f.get("errors"):
        return None
    return f["requests"] / f["seconds"]


def syscalls_per_request(run, workload="keepalive"):
    """System calls of the proxy per kept-alive request, from the run perf counted."""
    f = run.get(workload, {})
    if "proxy_syscalls" not in f or not f.get("counted_requests"):
        return None
    return f["proxy_syscalls"] / f["counted_requests"]


def cpu_us_per_connection(run, workload):
    f = run.get(workload, {})
    if "proxy_cpu_seconds" not in f or not f.get("completed"):
        return None
    return f["proxy_cpu_seconds"] / f["completed"] * 1e6


def median_ms(run, workload):
    f = run.get(workload, {})
    return f["median_seconds"] * 1e3 if "median_seconds" in f else None


def thread_busy(run, workload):
    """How busy each thread of the proxy was, busiest first, as shares of one core."""
    text = run.get(workload, {}).get("proxy_thread_busy")
    if text is None:
        return None
    if isinstance(text, float):
        return [text]
    return [float(v) for v in text.split(",")]


def one_thread_limits(shares):
    """A thread saturated while another thread that serves tunnels is under half as busy."""
    working = [v for v in shares if v >= 0.05]
    return bool(working) and working[0] >= 0.9 and working[-1] < working[0] / 2


def cpu_per_gib(run):
    cpu = bytes_ = 0.0
    for workload in ("stream1", "stream8"):
        f = run.get(workload, {})
        if "proxy_cpu_seconds" not in f or not f.get("bytes"):
            return None
        cpu += f["proxy_cpu_seconds"]
        bytes_ += f["bytes"]
    return cpu / (bytes_ / GIB)


def kib_per_tunnel(run, tunnels):
    f = run.get("idle", {})
    if "proxy_rss_growth" not in f or f.get("opened") != tunnels:
        return None
    return f["proxy_rss_growth"] / tunnels / 1024


def chain_cpu_ms_per_connection(run):
    """CPU time of both nodes of the chain per completed connection."""
    f = run.get("rate", {})
    if "chain_cpu_seconds" not in f or not f.get("completed"):
        return None
    return f["chain_cpu_seconds"] * 1000 / f["completed"]


def print_pair(runs, title, mine, peer, rows, width):
    """One of our runs next to a peer's, row by row; rows are (label, figure, target ratio or
    None)."""
    print(f"{title:24}{mine:>{width}}{peer:>{width}}{'ratio':>10}")
    for label, figure, target in rows:
        a = figure(runs[mine]) if mine in runs else None
        b = figure(runs[peer]) if peer in runs else None
        ratio = a / b if a and b else None
        fa = "-" if a is None else f"{a:,.2f}"
        fb = "-" if b is None else f"{b:,.2f}"
        fr = "-" if ratio is None else f"{ratio:.2f}x"
        verdict = "" if ratio is None or target is None else (
            "met" if ratio >= target else "MISSED")
        print(f"  {label:22}{fa:>{width}}{fb:>{width}}{fr:>10}  {verdict}")


def chain_report(path, seconds):
    """skeinlet chained to a SOCKS5 upstream next to tinyproxy chained to the same one."""
    runs, order = read_results(path)
    rows = [
        ("one stream, Gbit/s", lambda r: gbit_per_s(r, "stream1", 1), 1.5),
        ("eight streams, Gbit/s", lambda r: gbit_per_s(r, "stream8", 8), 1.5),
        ("connections/s", connections_per_s, 1.5),
        # Lower is better: shown, no target.
        ("CPU ms per connection", chain_cpu_ms_per_connection, None),
    ]
    print(f"chained through a SOCKS5 upstream, {seconds} s per timed workload "
          "(target: skeinlet at least 1.5x tinyproxy; CPU per connection counts both nodes)")
    for upstream in ("dante", "skeinlet", "skeinlet-before"):
        mine, peer = f"skeinlet-via-{upstream}", f"tinyproxy-via-{upstream}"
        if mine in runs or peer in runs:
            print_pair(runs, "upstream " + upstream, mine, peer, rows, 22)
    tls_targets(runs)


def tls_targets(runs):
    """A skeinlet front and a skeinlet upstream speak TLS (method 0x80) on every connection;
    tinyproxy through the same upstream does not."""
    tls, plain = runs.get("skeinlet-via-skeinlet"), runs.get("tinyproxy-via-skeinlet")
    before = runs.get("skeinlet-via-skeinlet-before")
    lines = []
    if tls and plain and connections_per_s(tls) and connections_per_s(plain):
        ratio = connections_per_s(tls) / connections_per_s(plain)
        lines.append(("TLS chain connections/s >= 0.7x tinyproxy via the same upstream", ratio,
                      ratio >= 0.7, "x"))
    if tls and before and chain_cpu_ms_per_connection(tls) and chain_cpu_ms_per_connection(before):
        ratio = chain_cpu_ms_per_connection(tls) / chain_cpu_ms_per_connection(before)
        lines.append(("TLS chain CPU per connection <= 0.5x before", ratio, ratio <= 0.5, "x"))
    if tls and before and connections_per_s(tls) and connections_per_s(before):
        ratio = connections_per_s(tls) / connections_per_s(before)
        lines.append(("TLS chain connections/s against before", ratio, None, "x"))
    for name, value, met, unit in lines:
        verdict = "" if met is None else ("met" if met else "MISSED")
        print(f"  {name:66}{value:.3f}{unit}  {verdict}")


def remote_report(path, seconds):
    """An rtcp node through a SOCKS5 hop next to local forwarding through the same hop."""
    runs, order = read_results(path)
    baseline = next((n for n in ("tcp-forward", "socks5-chained") if n in runs), "tcp-forward")
    rows = [
        ("one stream, Gbit/s", lambda r: gbit_per_s(r, "stream1", 1), 0.8),
        ("eight streams, Gbit/s", lambda r: gbit_per_s(r, "stream8", 8), 0.8),
        ("connections/s", connections_per_s, 0.8),
    ]
    print(f"remote forwarding through one SOCKS5 hop, {seconds} s per timed workload "
          "(target: rtcp at least 0.8x)")
    print_pair(runs, "", "rtcp", baseline, rows, 16)


def link_report(path, tunnels, seconds):
    """Two skeinlets in a row, the link between them over plain TCP, TLS, ws and wss; the same
    for the baseline binary when it was measured too."""
    runs, _ = read_results(path)
    link_table(runs, "link-", "", tunnels, seconds)
    if any(name.startswith("link-before-") for name in runs):
        print()
        link_table(runs, "link-before-", "the baseline binary (before): ", tunnels, seconds)


def link_table(runs, prefix, title, tunnels, seconds):
    links = ("tcp", "tls", "ws", "wss")
    rows = [
        ("one stream, Gbit/s", lambda r: gbit_per_s(r, "stream1", 1)),
        ("eight streams, Gbit/s", lambda r: gbit_per_s(r, "stream8", 8)),
        ("connections/s", connections_per_s),
        (f"KiB per idle tunnel ({tunnels}), A", lambda r: kib_per_tunnel(r, tunnels)),
    ]
    values = {label: {l: figure(runs[f"{prefix}{l}"]) if f"{prefix}{l}" in runs else None
                      for l in links} for label, figure in rows}
    print(f"{title}two skeinlets in a row, the link A -> B over each transport, {seconds} s per timed "
          "workload")
    print(f"{'figure':32}" + "".join(f"{l:>12}" for l in links) + f"{'ws/tcp':>10}{'wss/tls':>10}")

    def ratio(a, b):
        return a / b if a and b else None

    def fmt(v, unit=""):
        return "-" if v is None else f"{v:,.2f}{unit}"

    for label, _ in rows:
        v = values[label]
        print(f"{label:32}" + "".join(f"{fmt(v[l]):>12}" for l in links) +
              f"{fmt(ratio(v['ws'], v['tcp']), 'x'):>10}{fmt(ratio(v['wss'], v['tls']), 'x'):>10}")
    one, _, _, mem = (r[0] for r in rows)
    targets = [
        ("ws one stream >= 0.5x plain", ratio(values[one]["ws"], values[one]["tcp"]),
         lambda x: x >= 0.5),
        ("wss one stream >= 0.7x tls", ratio(values[one]["wss"], values[one]["tls"]),
         lambda x: x >= 0.7),
        ("idle ws tunnel <= 2x idle tls tunnel", ratio(values[mem]["ws"], values[mem]["tls"]),
         lambda x: x <= 2),
    ]
    print("targets:")
    for name, value, met in targets:
        shown = "not measured" if value is None else \
            f"{value:.3f}x  {'met' if met(value) else 'MISSED'}"
        print(f"  {name:40}{shown}")


def shadow_report(path, seconds):
    """A pair of skeinlets speaking shadowsocks next to ss-local and ss-server, per method."""
    runs, order = read_results(path)
    rows = [
        ("one stream, Gbit/s", lambda r: gbit_per_s(r, "stream1", 1), 3.0),
        ("eight streams, Gbit/s", lambda r: gbit_per_s(r, "stream8", 8), 8.0),
        ("connections/s", connections_per_s, 1.0),
        # Lower is better: shown, no target.
        ("CPU s per GiB (pair)", cpu_per_gib, None),
    ]
    print(f"shadowsocks, SOCKS5 front with an ss hop into an ss node, {seconds} s per timed "
          "workload (targets: one stream 3x, eight streams 8x, connections/s 1x libev)")
    for method in ("aes-256-cfb", "chacha20"):
        mine, peer = f"skeinlet-{method}", f"libev-{method}"
        if mine in runs or peer in runs:
            print_pair(runs, method, mine, peer, rows, 20)
        before = f"skeinlet-before-{method}"
        if before in runs:
            print_pair(runs, method + ", before", before, peer, rows, 28)
            # No targets against the earlier build: the ratio is the gain.
            untargeted = [(label, figure, None) for label, figure, _ in rows]
            print_pair(runs, method + ", now/before", mine, before, untargeted, 28)


def main():
    if sys.argv[1] == "--chain":
        chain_report(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "--remote":
        remote_report(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "--link":
        link_report(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    if sys.argv[1] == "--shadow":
        shadow_report(sys.argv[2], sys.argv[3])
        return
    path, tunnels, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    runs, order = read_results(path)
    rows = [
        ("one stream, Gbit/s", lambda r: gbit_per_s(r, "stream1", 1), max),
        ("eight streams, Gbit/s", lambda r: gbit_per_s(r, "stream8", 8), max),
        ("connections/s", connections_per_s, max),
        ("CPU s per GiB relayed", cpu_per_gib, min),
        (f"KiB per idle tunnel ({tunnels})", lambda r: kib_per_tunnel(r, tunnels), min),
        ("connections/s, 64 in flight", lambda r: connections_per_s(r, "rate64"), max),
        ("connections/s, 256 in flight", lambda r: connections_per_s(r, "rate256"), max),
        ("median ms, 64 in flight", lambda r: median_ms(r, "rate64"), min),
        ("CPU us per connection, 64", lambda r: cpu_us_per_connection(r, "rate64"), min),
        ("CPU us per connection, 256", lambda r: cpu_us_per_connection(r, "rate256"), min),
        ("kept-alive requests/s", requests_per_s, max),
        ("system calls per request", syscalls_per_request, min),
    ]
    ours = ("skeinlet", "skeinlet-socks5")
    earlier = ("skeinlet-base", "skeinlet-socks5-base")
    peers = [n for n in order if n != "direct" and n not in ours + earlier]
    columns = [n for n in ("direct",) + ours + earlier if n in runs] + peers

    values = {}
    for label, figure, best in rows:
        values[label] = {n: figure(runs[n]) for n in columns}

    def best_peer(label, best, among=None):
        among = peers if among is None else among
        found = [(v, n) for n, v in values[label].items() if n in among and v is not None]
        if not found:
            return None, None
        return best(found)

    def fmt(v):
        if v is None:
            return "-"
        if v >= 100:
            return f"{v:,.0f}"
        return f"{v:.2f}"

    # skeinlet's SOCKS5 node is compared with the SOCKS5 peers only.
    socks_peers = [n for n in peers if n in ("dante", "microsocks")]
    with_socks = "skeinlet-socks5" in runs
    with_base = "skeinlet-base" in runs
    head = ["figure"] + columns + ["vs best peer", "vs direct"]
    if with_socks:
        head.append("socks5 vs best SOCKS5 peer")
    if with_base:
        head.append("vs base")
    if with_base and with_socks:
        head.append("socks5 vs base")
    table = [head]
    for label, figure, best in rows:
        mine = values[label].get("skeinlet")
        peer_value, peer_name = best_peer(label, best)
        direct = values[label].get("direct")
        line = [label] + [fmt(values[label][n]) for n in columns]
        line.append(f"{mine / peer_value:.2f}x ({peer_name})" if mine and peer_value else "-")
        line.append(f"{mine / direct:.2f}x" if mine and direct else "-")
        if with_socks:
            socks = values[label].get("skeinlet-socks5")
            socks_value, socks_name = best_peer(label, best, socks_peers)
            line.append(f"{socks / socks_value:.2f}x ({socks_name})"
                        if socks and socks_value else "-")
        for mine_name, base_name in zip(ours, earlier):
            if not with_base or (mine_name != "skeinlet" and not with_socks):
                continue
            a, b = values[label].get(mine_name), values[label].get(base_name)
            line.append(f"{a / b:.2f}x" if a and b else "-")
        table.append(line)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    print(f"skeinlet benchmark on loopback, {seconds} s per timed workload, "
          "dante and microsocks through SOCKS5")
    for i, r in enumerate(table):
        print("  ".join(c.ljust(widths[j]) if j == 0 else c.rjust(widths[j])
                        for j, c in enumerate(r)))
        if i == 0:
            print("  ".join("-" * w for w in widths))

    # Forked workers (dante) share their parent's pages; the proportional figure splits them.
    pss = []
    for n in columns:
        f = runs[n].get("idle", {})
        if "proxy_pss_growth" in f and f.get("opened") == tunnels:
            pss.append(f"{n} {f['proxy_pss_growth'] / tunnels / 1024:.2f}")
    if pss:
        print(f"KiB per idle tunnel, shared pages split (PSS): {', '.join(pss)}")

    # Share of one core each thread of the proxy was busy during the connection-rate rows.
    print("threads of the proxy during the connection rate, busy share of a core, busiest first:")
    for workload in ("rate64", "rate256"):
        for n in columns:
            shares = thread_busy(runs[n], workload)
            if shares:
                print(f"  {workload:8} {n:22} total {sum(shares):5.2f}  "
                      + " ".join(f"{v:.2f}" for v in shares))

    def ratio_to_peer(label, best):
        mine = values[label].get("skeinlet")
        peer_value, _ = best_peer(label, best)
        return mine / peer_value if mine and peer_value else None

    def ratio_to_direct(label):
        mine, direct = values[label].get("skeinlet"), values[label].get("direct")
        return mine / direct if mine and direct else None

    one, eight, rate, cpu, mem, rate64, rate256 = (r[0] for r in rows[:7])
    targets = [
        ("one stream >= 1.1x best peer", ratio_to_peer(one, max), lambda v: v >= 1.1, "x"),
        ("one stream >= 0.45x direct", ratio_to_direct(one), lambda v: v >= 0.45, "x"),
        ("eight streams >= 3x best peer", ratio_to_peer(eight, max), lambda v: v >= 3, "x"),
        ("connections/s >= 0.9x best peer", ratio_to_peer(rate, max), lambda v: v >= 0.9, "x"),
        ("idle tunnel <= 8 KiB", values[mem].get("skeinlet"), lambda v: v <= 8, " KiB"),
        ("CPU <= 0.8 s per GiB", values[cpu].get("skeinlet"), lambda v: v <= 0.8, " s"),
        ("connections/s, 64 in flight >= 1.3x best peer", ratio_to_peer(rate64, max),
         lambda v: v >= 1.3, "x"),
        ("connections/s, 64 in flight >= 0.45x direct", ratio_to_direct(rate64),
         lambda v: v >= 0.45, "x"),
        ("connections/s, 256 in flight >= 1.3x best peer", ratio_to_peer(rate256, max),
         lambda v: v >= 1.3, "x"),
        ("connections/s, 256 in flight >= 0.45x direct", ratio_to_direct(rate256),
         lambda v: v >= 0.45, "x"),
    ]
    for workload in ("rate64", "rate256"):
        for n in ours:
            shares = thread_busy(runs.get(n, {}), workload)
            if shares:
                targets.append((f"{n} {workload}: no thread saturated while others idle",
                                0.0 if one_thread_limits(shares) else 1.0, lambda v: v > 0, ""))
    if with_socks:
        def socks_ratio(label, best):
            mine = values[label].get("skeinlet-socks5")
            peer_value, _ = best_peer(label, best, socks_peers)
            return mine / peer_value if mine and peer_value else None

        # The connection-rate target is against the best peer of either protocol.
        def socks_ratio_any(label):
            mine = values[label].get("skeinlet-socks5")
            peer_value, _ = best_peer(label, max)
            return mine / peer_value if mine and peer_value else None

        targets += [
            ("socks5: one stream >= 1.1x best SOCKS5 peer", socks_ratio(one, max),
             lambda v: v >= 1.1, "x"),
            ("socks5: eight streams >= 3x best SOCKS5 peer", socks_ratio(eight, max),
             lambda v: v >= 3, "x"),
            ("socks5: connections/s >= 0.9x best SOCKS5 peer", socks_ratio(rate, max),
             lambda v: v >= 0.9, "x"),
            ("socks5: idle tunnel <= 8 KiB", values[mem].get("skeinlet-socks5"),
             lambda v: v <= 8, " KiB"),
            ("socks5: connections/s, 64 in flight >= 1.3x best peer",
             socks_ratio_any(rate64), lambda v: v >= 1.3, "x"),
            ("socks5: connections/s, 256 in flight >= 1.3x best peer",
             socks_ratio_any(rate256), lambda v: v >= 1.3, "x"),
        ]
    print()
    print("targets:")
    width = max(len(t[0]) for t in targets)
    for name, value, met, unit in targets:
        if value is None:
            print(f"  {name.ljust(width)}  not measured")
        elif unit == "":
            print(f"  {name.ljust(width)}  {'met' if met(value) else 'MISSED'}")
        else:
            print(f"  {name.ljust(width)}  {value:.3f}{unit}  {'met' if met(value) else 'MISSED'}")


if __name__ == "__main__":
    main()
