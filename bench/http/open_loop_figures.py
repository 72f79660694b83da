#!/usr/bin/env python3
"""Figures of one open-loop run from vegeta's results as CSV on stdin.

    vegeta encode --to csv <results.bin | open_loop_figures.py RATE

Prints one line: requests, the rate achieved, p50, p99 and p99.9 in ms, the
share of 2xx answers, and the generator's p99 lag behind its schedule in ms.

Each request's latency is counted from the time it was due, not from the
time it left: vegeta paces request k (its seq) to leave at k/RATE after the
first, so a request that left late because the generator itself fell behind
(a busy CPU) still counts its wait. A request without an answer (vegeta's
timeout) counts as answered at the timeout, which only lowers the tail.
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
    rows = []
    for row in csv.reader(sys.stdin):
        # timestamp (ns), code, latency (ns), ..., seq is the 9th field
        rows.append((int(row[8]), int(row[0]), int(row[2]), int(row[1])))
    if not rows:
        print("no results", file=sys.stderr)
        sys.exit(1)
    rows.sort()
    first_seq, first_sent = rows[0][0], rows[0][1]
    latencies, lags, ok = [], [], 0
    for seq, sent, latency, code in rows:
        due = first_sent + (seq - first_seq) * 1e9 / rate
        lags.append(max(0.0, sent - due))
        latencies.append(max(latency, sent + latency - due))
        ok += 200 <= code < 300
    latencies.sort()
    lags.sort()
    span = (rows[-1][1] - first_sent) / 1e9
    achieved = (len(rows) - 1) / span if span > 0 else 0.0
    print("%d %.0f %.2f %.2f %.2f %.4f %.2f" % (
        len(rows), achieved, percentile(latencies, 0.50) / 1e6, percentile(latencies, 0.99) / 1e6,
        percentile(latencies, 0.999) / 1e6, ok / len(rows), percentile(lags, 0.99) / 1e6))


if __name__ == "__main__":
    main()
