#!/usr/bin/env python3
"""Figures of one open-loop run from vegeta's results as CSV on stdin.

    vegeta encode --to csv <results.bin | open_loop_figures.py RATE [FROM TO [TIMEOUT_MS]]

Prints one line: requests, the rate achieved, p50, p99 and p99.9 in ms, the
share of 2xx answers, the generator's p99 lag behind its schedule in ms, and
p99 and p99.9 in ms as vegeta measured them, from each request's start.

Each request's latency is counted from the time it was due, not from the
time it left: vegeta paces request k (its seq) to leave at k/RATE after the
first, so a request that left late because the generator itself fell behind
(a busy CPU) still counts its wait. A request without an answer (vegeta's
timeout) counts as answered at the timeout, which only lowers the tail.
On a machine whose CPUs the generator shares with riskd and the broker, the
two differ by how late the generator itself was. With FROM and TO
(seconds after the first request was due), only the requests due in
between count: those sent while riskd was catching up, or after the
generator's first second, in which it opens its connections. Requests due
in that span that the generator never sent (it stops at its duration, and
it fell behind) count as unanswered, at the timeout.
"""
import csv
import sys


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


def main():
    rate = float(sys.argv[1])
    timeout_ns = float(sys.argv[4]) * 1e6 if len(sys.argv) > 4 else 5e9
    start = float(sys.argv[2]) if len(sys.argv) > 3 else 0.0
    end = float(sys.argv[3]) if len(sys.argv) > 3 else float("inf")
    rows = []
    for row in csv.reader(sys.stdin):
        # timestamp (ns), code, latency (ns), ..., seq is the 9th field
        rows.append((int(row[8]), int(row[0]), int(row[2]), int(row[1])))
    if not rows:
        print("no results", file=sys.stderr)
        sys.exit(1)
    rows.sort()
    first_seq, first_sent = rows[0][0], rows[0][1]
    last_seq = rows[-1][0]
    rows = [row for row in rows if start <= (row[0] - first_seq) / rate < end]
    if not rows and end == float("inf"):
        print("no results due from %s s on: seq %d to %d at %s/s" %
              (start, first_seq, last_seq, rate), file=sys.stderr)
        sys.exit(1)
    latencies, from_start, lags, ok = [], [], [], 0
    for seq, sent, latency, code in rows:
        due = first_sent + (seq - first_seq) * 1e9 / rate
        lags.append(max(0.0, sent - due))
        latencies.append(max(latency, sent + latency - due))
        from_start.append(latency)
        ok += 200 <= code < 300
    due_count = len(rows)
    if end != float("inf"):
        due_count = max(due_count, int((end - start) * rate))
    latencies += [timeout_ns] * (due_count - len(rows))
    latencies.sort()
    from_start.sort()
    lags.sort()
    span = (rows[-1][1] - rows[0][1]) / 1e9 if rows else 0
    achieved = (len(rows) - 1) / span if span > 0 else 0.0
    print("%d %.0f %.2f %.2f %.2f %.4f %.2f %.2f %.2f" % (
        len(rows), achieved, percentile(latencies, 0.50) / 1e6, percentile(latencies, 0.99) / 1e6,
        percentile(latencies, 0.999) / 1e6, ok / due_count, percentile(lags, 0.99) / 1e6,
        percentile(from_start, 0.99) / 1e6, percentile(from_start, 0.999) / 1e6))


if __name__ == "__main__":
    main()
