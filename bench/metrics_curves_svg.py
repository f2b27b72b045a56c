#!/usr/bin/python3
"""Draws the curves of vesk_metrics_curves' table as one SVG, for docs/metrics.md.

    build/bench/vesk_metrics_curves | bench/metrics_curves_svg.py > docs/metrics-curves.svg

Boundary recall, undersegmentation error and ASA against the superpixels made,
on a logarithmic axis; only the standard library, so it runs anywhere the bench does.
"""
import math
import sys

CURVES = [("BR", "boundary recall", "#1f77b4"), ("UE", "undersegmentation error", "#d62728"),
          ("ASA", "ASA", "#2ca02c")]
WIDTH, HEIGHT, LEFT, RIGHT, TOP, BOTTOM = 620, 320, 56, 200, 16, 44


def read_table(lines):
    header, rows = None, []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
        elif not cells[0].startswith("-"):
            rows.append(dict(zip(header, (float(c) for c in cells))))
    return rows


def svg(rows):
    made = [r["superpixels"] for r in rows]
    lo, hi = math.log10(min(made)), math.log10(max(made))
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
    x = lambda v: LEFT + (math.log10(v) - lo) / (hi - lo) * plot_w
    y = lambda v: TOP + (1 - v) * plot_h
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>']
    for t in (0, 0.25, 0.5, 0.75, 1):
        out.append(f'<line x1="{LEFT}" x2="{LEFT + plot_w}" y1="{y(t):.1f}" y2="{y(t):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 6}" y="{y(t) + 4:.1f}" text-anchor="end">{t:g}</text>')
    decade = 10 ** math.floor(lo)
    while decade <= 10 ** hi:
        for m in (1, 2, 5):
            v = decade * m
            if 10 ** lo <= v <= 10 ** hi:
                out.append(f'<text x="{x(v):.1f}" y="{TOP + plot_h + 16}" text-anchor="middle">{v:g}</text>')
        decade *= 10
    out.append(f'<text x="{LEFT + plot_w / 2}" y="{HEIGHT - 8}" text-anchor="middle">superpixels made</text>')
    for i, (key, name, colour) in enumerate(CURVES):
        points = " ".join(f"{x(r['superpixels']):.1f},{y(min(1.0, r[key])):.1f}" for r in rows)
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for r in rows:
            out.append(f'<circle cx="{x(r["superpixels"]):.1f}" cy="{y(min(1.0, r[key])):.1f}" r="3" fill="{colour}"/>')
        ly = TOP + 14 + 20 * i
        out.append(f'<line x1="{WIDTH - RIGHT + 14}" x2="{WIDTH - RIGHT + 34}" y1="{ly - 4}" y2="{ly - 4}" '
                   f'stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{WIDTH - RIGHT + 40}" y="{ly}">{name}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.stdout.write(svg(read_table(sys.stdin)))
