#!/usr/bin/env python3
"""report.py - the Markdown report of bench/peers/run.sh.

usage: report.py RAW.tsv LIBRARY.csv FLOOR-RAW.txt SECONDS [BASELINE.csv]

RAW.tsv      round, name, status, wall seconds of each timed command
LIBRARY.csv  the median rows of vorni_process_bench's CSV, one per case
             and round (the build as shipped: dispatched on x86-64)
BASELINE.csv the same for a build of the baseline loops alone (optional)
FLOOR-RAW    the floor kernels' output (run-floor.sh)
SECONDS      length of the input

Whole-process table: min and median wall seconds over the rounds,
x real time (input seconds / median), and vorni's speed over each peer
(peer median / vorni median; above 1, vorni is faster). Floor table: per
part of the chain, the best exact variant's median ns per stereo frame
(the median over the kit's runs of each variant's median), for each
-march; sums with and without the equaliser. Library rows: median over
the rounds of VORNI_Process's ns per frame, the dispatched build's ratio
to the native floor (it runs the x86-64-v3 loops where the CPU has them),
the baseline build's to the x86-64-v2 floor, and each build's 64-frame
calls against its 4096-frame ones.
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
    baseline = sys.argv[5] if len(sys.argv) > 5 and open(sys.argv[5]).read().strip() else None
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
    builds = [('dispatched', library, 'native'), ('baseline', baseline, 'x86-64-v2')]
    figures = {}
    for build, path, march in builds:
        if path:
            figures[build] = library_figures(path)
    print('| case | ' + ' | '.join(f'{b} | ÷ {m} floor' for b, _, m in builds if b in figures) + ' |')
    print('|---|' + '---|---|' * len(figures))
    cases = sorted({c for f in figures.values() for c in f}, key=lambda c: ('_Eq/' in c, int(c.split('/')[1])))
    for case in cases:
        cells = []
        for build, _, march in builds:
            if build not in figures:
                continue
            v = figures[build].get(case, float('nan'))
            floor_sum = sums.get(march, (float('nan'),) * 2)[0 if '_Eq/' in case else 1]
            label = 'full' if '_Eq/' in case else 'without the EQ'
            ratio = '—' if floor_sum != floor_sum else f'{v / floor_sum:.2f}x ({label} {floor_sum:.1f})'
            cells += [f'{v:.1f}', ratio]
        print(f'| {case} | ' + ' | '.join(cells) + ' |')
    for build in figures:
        f = figures[build]
        ratios = []
        for kind in ('Default', 'Eq'):
            small, large = f.get(f'BM_Process_Int16Stereo_{kind}/64'), f.get(f'BM_Process_Int16Stereo_{kind}/4096')
            if small and large:
                ratios.append(f'{kind} {small / large:.2f}')
        print(f'\n{build}: 64-frame calls ÷ 4096-frame calls: ' + ', '.join(ratios))


def library_figures(path):
    """{case: median over the rounds of ns per frame} from benchmark CSV median rows."""
    rounds = defaultdict(list)
    with open(path) as f:
        lines = [l for l in f if l.startswith('"BM_') or l.startswith('BM_')]
    for r in csv.reader(lines):
        name = r[0].strip('"')
        if not name.endswith('_median') or r[4] != 'ns':
            continue
        rounds[name[:-7]].append(float(r[3]) / float(re.search(r'/(\d+)_median', name).group(1)))
    return {case: st.median(v) for case, v in rounds.items()}


if __name__ == '__main__':
    main()
