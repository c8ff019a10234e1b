#!/usr/bin/env python3
"""tool-report.py - the table of bench/peers/run.sh -t: the tool beside the
sox chain on one core and on several, and what the report costs.

usage: tool-report.py RAW.tsv SECONDS

RAW.tsv  round, name, status, wall seconds of each timed command
SECONDS  length of the input

Min and median wall seconds over the rounds (failed runs left out), x real
time from the median, and the three ratios of medians the tool is held to:
the sox chain over the tool with its report on, both on one core; the same
both given the several cores; the report-on run over the --quiet one, on
one core.
"""
import csv
import statistics as st
import sys


def main():
    raw, seconds = sys.argv[1], float(sys.argv[2])
    times = {}
    order = []
    for row in csv.DictReader(open(raw), delimiter='\t'):
        if row['name'] not in times:
            times[row['name']] = []
            order.append(row['name'])
        if row['status'] == '0':
            times[row['name']].append(float(row['wall']))
    median = {n: st.median(t) for n, t in times.items() if t}
    print(f'### The tool and the sox chain, {seconds:g} s of 44.1 kHz 16-bit stereo\n')
    print('| command | runs | min s | median s | x real time |')
    print('|---|---|---|---|---|')
    for n in order:
        t = times[n]
        if not t:
            print(f'| {n} | 0 (failed) | | | |')
            continue
        print(f'| {n} | {len(t)} | {min(t):.3f} | {median[n]:.3f} | {seconds / median[n]:.0f} |')

    def ratio(a, b):
        return median[a] / median[b] if a in median and b in median else None

    one_report = 'vorni enhance --jobs 1 (report on)'
    several = [n for n in order if n.startswith('vorni enhance (report on), cores ')]
    rows = [('sox chain ÷ vorni (report on), one core', ratio('sox chain', one_report), '≥ 2.5', True)]
    for n in several:
        cores = n.rsplit(' ', 1)[1]
        rows.append((f'sox chain ÷ vorni (report on), cores {cores}', ratio(f'sox chain, cores {cores}', n), '≥ 6',
                     True))
    report = ratio(one_report, 'vorni enhance --jobs 1 --quiet')
    rows.append(('vorni report on ÷ --quiet, one core', report, '≤ 1.15', False))
    print('\n| ratio of medians | now | target | met? |')
    print('|---|---|---|---|')
    for name, value, target, higher in rows:
        if value is None:
            print(f'| {name} | (not run) | {target} | |')
            continue
        bound = float(target.split()[1])
        met = value >= bound if higher else value <= bound
        print(f'| {name} | **{value:.2f}** | {target} | {"yes" if met else "no"} |')


if __name__ == '__main__':
    main()
