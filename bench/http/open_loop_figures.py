#!/usr/bin/env python3
"""Figures of one open-loop run from the generator's results as CSV on stdin.

    open_loop_load ... | open_loop_figures.py RATE [FROM TO [TIMEOUT_MS]]
    vegeta encode --to csv <results.bin | open_loop_figures.py RATE [...]

Prints one line: requests, the rate achieved, p50, p99 and p99.9 in ms, the
share of 2xx answers within the timeout, the generator's p99 lag behind its
schedule in ms, and p99 and p99.9 in ms from each request's start.

Each request's latency is counted from the time it was due, not from the
time it left: request k (its seq) is due at k/RATE after the first, so a
request that left late, because every connection was busy or the generator
itself waited for a CPU, still counts its wait. A request without an
answer (the timeout) counts as answered at the timeout, which only lowers
the tail; one answered later than the timeout after it was due is not
counted as answered. With FROM and TO (seconds after the first request was
due), only the requests due in between count: those sent while riskd was
catching up, or after the generator's first second. Requests due in that
span that the generator never sent (it stops at its duration, and it fell
behind) count as unanswered, at the timeout.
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
        # Answered within the timeout from when it was due: a request that
        # waited in the generator's queue for a free connection and was then
        # answered late is no answer to a caller that gave up.
        ok += 200 <= code < 300 and max(latency, sent + latency - due) <= timeout_ns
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
