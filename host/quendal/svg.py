"""A run's watched signals as a timing chart in SVG: one lane per signal,
BOOL as a level line, other types as a bus with the value written in each
stretch, forced stretches shaded, a time axis in seconds.  Every stretch
carries its start, end and value as data attributes, so the chart can be
checked as well as looked at."""

import math
from xml.sax.saxutils import escape, quoteattr

from . import iectypes

LABEL_W, CHART_W, LANE_H, TOP, BOTTOM = 190, 1000, 34, 46, 30
FORCED_FILL, LINE, BUS_FILL = "#ffd9a8", "#1f4e8c", "#e6eef8"


def _nice_step(span_s, target=10):
    raw = span_s / target if span_s > 0 else 1
    mag = 10 ** math.floor(math.log10(raw))
    for m in (1, 2, 5, 10):
        if raw <= m * mag:
            return m * mag
    return 10 * mag


def _fmt_s(x):
    return f"{x:g} s"


def write_svg(path, trace, title="Quendal run"):
    rows = trace.rows
    end = max([trace.end_ns] + [c.t_ns for r in rows for c in trace.changes[r.path]])
    end = end + trace.period_ns if end else max(trace.period_ns, 1)
    width, height = LABEL_W + CHART_W + 20, TOP + LANE_H * len(rows) + BOTTOM

    def x(t):
        return LABEL_W + CHART_W * t / end

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="monospace" font-size="11">',
           f'<title>{escape(title)}</title>',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="8" y="16" font-size="13" font-weight="bold">{escape(title)}</text>',
           f'<rect x="{width - 150}" y="6" width="12" height="12" fill="{FORCED_FILL}"/>'
           f'<text x="{width - 132}" y="16">forced value</text>']

    # Time axis and grid.
    step = _nice_step(end / 1e9)
    out.append('<g class="axis" stroke="#ccc">')
    k = 0
    while k * step * 1e9 <= end:
        xs = x(k * step * 1e9)
        out.append(f'<line x1="{xs:.2f}" y1="{TOP - 8}" x2="{xs:.2f}" '
                   f'y2="{height - BOTTOM + 4}"/>')
        out.append(f'<text x="{xs:.2f}" y="{TOP - 12}" text-anchor="middle" stroke="none" '
                   f'fill="#555">{_fmt_s(round(k * step, 9))}</text>')
        k += 1
    out.append('</g>')

    for lane, row in enumerate(rows):
        top = TOP + lane * LANE_H
        hi, lo = top + 6, top + LANE_H - 10
        mid = (hi + lo) / 2
        out.append(f'<g class="signal" data-name={quoteattr(row.path)} '
                   f'data-type="{row.type_name}">')
        out.append(f'<text x="8" y="{mid + 4:.1f}">{escape(row.path)}</text>')
        changes = trace.changes[row.path]
        for i, c in enumerate(changes):
            t1 = changes[i + 1].t_ns if i + 1 < len(changes) else end
            x0, x1 = x(c.t_ns), x(t1)
            shown = iectypes.format_value(row.type, c.value)
            attrs = (f'data-t0="{c.t_ns}" data-t1="{t1}" data-value={quoteattr(shown)} '
                     f'data-forced="{int(c.forced)}"')
            if c.forced:
                out.append(f'<rect x="{x0:.2f}" y="{hi - 2}" width="{max(x1 - x0, 0.5):.2f}" '
                           f'height="{lo - hi + 4}" fill="{FORCED_FILL}"/>')
            if row.type.kind == "bool":
                y = hi if c.value else lo
                out.append(f'<line class="level" {attrs} x1="{x0:.2f}" y1="{y}" x2="{x1:.2f}" '
                           f'y2="{y}" stroke="{LINE}" stroke-width="1.5"/>')
                if i + 1 < len(changes) and bool(changes[i + 1].value) != bool(c.value):
                    out.append(f'<line x1="{x1:.2f}" y1="{hi}" x2="{x1:.2f}" y2="{lo}" '
                               f'stroke="{LINE}" stroke-width="1.5"/>')
            else:
                e = min(3.0, (x1 - x0) / 2)
                pts = (f"{x0:.2f},{mid} {x0 + e:.2f},{hi} {x1 - e:.2f},{hi} {x1:.2f},{mid} "
                       f"{x1 - e:.2f},{lo} {x0 + e:.2f},{lo}")
                out.append(f'<polygon class="bus" {attrs} points="{pts}" '
                           f'fill="{"none" if c.forced else BUS_FILL}" stroke="{LINE}"/>')
                if (x1 - x0) > 7 * len(shown) + 6:
                    out.append(f'<text x="{(x0 + x1) / 2:.2f}" y="{mid + 4:.1f}" '
                               f'text-anchor="middle">{escape(shown)}</text>')
        out.append('</g>')
    out.append('</svg>')
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
