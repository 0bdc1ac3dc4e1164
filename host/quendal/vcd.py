"""A run's watched signals as a Value Change Dump (IEEE 1364 VCD), one scope
per block instance, on a 1 ns time scale.  BOOL is a 1-bit wire, the integer
and bit-string types are wires of their width (signed ones in two's
complement), TIME values and REALs are reals (TIME in seconds).  STRING rows
have no VCD form and are left out."""

import time


def _ident(n):
    chars = [chr(33 + n % 94)]
    n //= 94
    while n:
        n -= 1
        chars.append(chr(33 + n % 94))
        n //= 94
    return "".join(chars)


def vcd_kind(t):
    """(var type, width) of an IEC type in the dump, or None."""
    if t.kind == "bool":
        return "wire", 1
    if t.kind in ("int", "bits"):
        return "wire", t.size * 8
    if t.kind in ("time", "real"):
        return "real", 64
    return None


def vcd_value(t, value, ident):
    kind, width = vcd_kind(t)
    if kind == "real":
        x = value.ns / 1e9 if t.kind == "time" else float(value)
        return f"r{x!r} {ident}"
    if width == 1:
        return f"{1 if value else 0}{ident}"
    bits = format(int(value) & ((1 << width) - 1), f"0{width}b")
    return f"b{bits} {ident}"


def write_vcd(path, trace, top="RES0__INSTANCE0", comment=None):
    rows = [r for r in trace.rows if vcd_kind(r.type)]
    idents = {r.path: _ident(i) for i, r in enumerate(rows)}
    out = [f"$date {time.strftime('%Y-%m-%d %H:%M:%S')} $end",
           "$version quendal host toolkit $end"]
    if comment:
        out.append(f"$comment {comment} $end")
    out.append("$timescale 1 ns $end")
    # Scopes from the dotted paths: TOF0.PT lies in scope TOF0.
    out.append(f"$scope module {top} $end")
    open_scopes = []
    for r in sorted(rows, key=lambda r: r.path.split(".")[:-1]):
        parts = r.path.split(".")
        scopes, name = parts[:-1], parts[-1]
        while open_scopes and open_scopes != scopes[:len(open_scopes)]:
            out.append("$upscope $end")
            open_scopes.pop()
        for s in scopes[len(open_scopes):]:
            out.append(f"$scope module {s} $end")
            open_scopes.append(s)
        kind, width = vcd_kind(r.type)
        out.append(f"$var {kind} {width} {idents[r.path]} {name} $end")
    out.extend("$upscope $end" for _ in open_scopes)
    out.append("$upscope $end")
    out.append("$enddefinitions $end")

    events = sorted(((c.t_ns, order, r, c) for order, r in enumerate(rows)
                     for c in trace.changes[r.path]), key=lambda e: (e[0], e[1]))
    current = None
    for t, _, r, c in events:
        if t != current:
            out.append(f"#{t}")
            current = t
        out.append(vcd_value(r.type, c.value, idents[r.path]))
    if trace.end_ns and trace.end_ns != current:
        out.append(f"#{trace.end_ns}")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    return len(events)
