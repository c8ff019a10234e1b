#!/usr/bin/env python3
"""report.py - the Markdown report of bench/peers/run.sh.

usage: report.py RAW.tsv LIBRARY.csv FLOOR-RAW.txt SECONDS

RAW.tsv      round, name, status, wall seconds of each timed command
LIBRARY.csv  Google Benchmark CSV of vorni_process_bench (aggregates)
FLOOR-RAW    the floor kernels' output (run-floor.sh)
SECONDS      length of the input

Whole-process table: min and median wall seconds over the rounds,
x real time (input seconds / median), and vorni's speed over each peer
(peer median / vorni median; above 1, vorni is faster). Floor table: per
part of the chain, the best exact variant's median ns per stereo frame
(the median over the kit's runs of each variant's median), for each
-march; sums with and without the equaliser. Library rows: median ns per
frame of VORNI_Process and its ratio to the floor of the same build
class (the x86-64-v2 floor stands for the baseline SSE2 build).
"""
import csv
import re
import statistics as st
import sys
from collections import defaultdict

RATE = 44100


def floor_table(best):
    """Prints the floor per part and -march; returns {march: (sum, sum without the EQ)}."""
    arches = sorted({a for a, _ in best}, key=lambda a: a != 'native')
    if not arches:
        print('\n(no floor kernels in this run)')
        return {}
    print('\n### Floor kernels (best exact variant, median ns/frame)\n')
    print('| part | ' + ' | '.join(f'-march={a}' for a in arches) + ' |')
    print('|---|' + '---|' * len(arches))
    for p in sorted({p for _, p in best}):
        cells = []
        for a in arches:
            v = best.get((a, p))
            cells.append(f"{v[0]:.2f} ({v[1]})".replace('|', '\\|') if v else '')
        print(f'| {p} | ' + ' | '.join(cells) + ' |')
    sums = {}
    for a in arches:
        total = sum(v[0] for (aa, p), v in best.items() if aa == a)
        no_eq = sum(v[0] for (aa, p), v in best.items() if aa == a and p != 'eq10')
        sums[a] = (total, no_eq)
    print('| **sum** | ' + ' | '.join(f'**{sums[a][0]:.2f}**' for a in arches) + ' |')
    print('| sum without the EQ | ' + ' | '.join(f'{sums[a][1]:.2f}' for a in arches) + ' |')
    return sums


def main():
    raw, library, floor, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    frames = seconds * RATE
    walls, order = defaultdict(list), []
    with open(raw) as f:
        for r in csv.DictReader(f, delimiter='\t'):
            if r['name'] not in order:
                order.append(r['name'])
            if r['status'] == '0':
                walls[r['name']].append(float(r['wall']))
    print(f'### Whole process, {seconds:g} s of 44.1 kHz 16-bit stereo, one core\n')
    print('| command | runs | min s | median s | x real time | ns/frame | vorni (quiet) is faster by |')
    print('|---|---|---|---|---|---|---|')
    ours = st.median(walls[order[0]]) if walls.get(order[0]) else float('nan')
    for name in order:
        w = walls.get(name, [])
        if not w:
            print(f'| {name} | 0 | failed | | | | |')
            continue
        m = st.median(w)
        ratio = '' if name.startswith('vorni') else f'{m / ours:.2f}x'
        print(f'| {name} | {len(w)} | {min(w):.3f} | {m:.3f} | {seconds / m:.0f} | {m / frames * 1e9:.1f} | {ratio} |')

    parts = defaultdict(lambda: defaultdict(list))  # (arch, part) -> variant -> medians
    arch = prog = None
    with open(floor) as f:
        for line in f:
            head = re.match(r'## (\w+) -march=(\S+) run', line)
            if head:
                prog, arch = head.group(1), head.group(2)
                continue
            m = re.match(r'(.+?)\s+min\s+([\d.]+)\s+med\s+([\d.]+)\s+max', line)
            if m and prog and prog != 'membw':
                variant = m.group(1).strip()
                part = prog
                if prog == 'conv':  # two directions, each its own part
                    part = 'conv ' + variant.split()[0]
                look_ahead = re.search(r'D=\d+', variant)
                if prog == 'env' and look_ahead:  # compressor and limiter, each its own part
                    part = 'env ' + look_ahead.group(0)
                parts[(arch, part)][variant].append(float(m.group(3)))
    best = {}
    for key, variants in parts.items():
        best[key] = min((st.median(v), name) for name, v in variants.items())
    sums = floor_table(best)
    print('\n### Library, same run (VORNI_Process, 16-bit stereo, median ns/frame)\n')
    base = sums.get('x86-64-v2', (float('nan'),) * 2)
    print('| case | ns/frame | ratio to the x86-64-v2 floor |')
    print('|---|---|---|')
    with open(library) as f:
        lines = [l for l in f if l.startswith('"BM_') or l.startswith('BM_')]
    for r in csv.reader(lines):
        name = r[0].strip('"')
        if not name.endswith('_median'):
            continue
        ns = float(r[3]) if r[4] == 'ns' else float('nan')
        per_frame = ns / float(re.search(r'/(\d+)_median', name).group(1))
        floor_sum = base[0] if '_Eq/' in name else base[1]
        label = 'full floor' if '_Eq/' in name else 'floor without the EQ'
        ratio = '—' if floor_sum != floor_sum else f'{per_frame / floor_sum:.2f}x ({label} {floor_sum:.1f})'
        print(f'| {name[:-7]} | {per_frame:.1f} | {ratio} |')


if __name__ == '__main__':
    main()
