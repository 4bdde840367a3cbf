#!/usr/bin/env python3
"""Draws a bench's quality against fuel: zev-host bench runs this after every bench.

    python3 bench_plot.py results.jsonl plot.svg plot.png TITLE

One panel per track. Each hyperparameter set is one colour: its runs as small dots, its median
as a large marker with the spread of its runs (5th to 95th percentile) as error bars. The
configurations that no other one beats on both median fuel and median quality (lower is better
for both) form the Pareto front, drawn as a line and ringed. Only successful runs are drawn.
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def percentile(values, q):
    values = sorted(values)
    rank = max(1, -(-len(values) * q // 100))  # nearest rank
    return values[int(rank) - 1]


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def pareto(points):
    """The points that no other point beats on both coordinates, by increasing fuel."""
    front = []
    for p in sorted(points, key=lambda p: (p[0], p[1])):
        if not front or p[1] < front[-1][1]:
            front.append(p)
    return front


def main():
    rows_path, svg_path, png_path, title = sys.argv[1:5]
    with open(rows_path) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    quality = "gap" if any(isinstance(r.get("gap"), (int, float)) for r in rows) else "average_distance"
    quality_label = "gap to the optimum (lower is better)" if quality == "gap" else \
        "average distance (lower is better)"
    good = [r for r in rows if r["outcome"] == "success" and isinstance(r.get(quality), (int, float))
            and isinstance(r.get("fuel_used"), (int, float))]
    tracks = list(dict.fromkeys(r["track"] for r in rows))
    sets = list(dict.fromkeys(json.dumps(r["hyperparameters"]) for r in rows))
    colours = plt.get_cmap("tab10")

    fig, axes = plt.subplots(1, max(1, len(tracks)), figsize=(6.4 * max(1, len(tracks)), 5.6),
                             squeeze=False)
    for axis, track in zip(axes[0], tracks):
        medians = []
        for k, hp in enumerate(sets):
            mine = [r for r in good if r["track"] == track and json.dumps(r["hyperparameters"]) == hp]
            if not mine:
                continue
            label = "(none)" if hp == "null" else hp
            colour = colours(k % 10)
            fuel = [r["fuel_used"] for r in mine]
            value = [r[quality] for r in mine]
            axis.scatter(fuel, value, s=12, alpha=0.35, color=colour, linewidths=0)
            mf, mv = median(fuel), median(value)
            axis.errorbar([mf], [mv],
                          xerr=[[mf - percentile(fuel, 5)], [percentile(fuel, 95) - mf]],
                          yerr=[[mv - percentile(value, 5)], [percentile(value, 95) - mv]],
                          fmt="o", markersize=8, color=colour, capsize=3,
                          label=f"{label} ({len(mine)} runs)")
            medians.append((mf, mv))
        front = pareto(medians)
        if front:
            axis.plot([p[0] for p in front], [p[1] for p in front], "--", color="black",
                      linewidth=1, zorder=1)
            axis.scatter([p[0] for p in front], [p[1] for p in front], s=220, facecolors="none",
                         edgecolors="black", linewidths=1.5, label="Pareto front (medians)",
                         zorder=3)
        axis.set_title(f"track {track}")
        axis.set_xlabel("host fuel used")
        axis.set_ylabel(quality_label)
        axis.grid(True, alpha=0.3)
        axis.ticklabel_format(axis="x", style="sci", scilimits=(-3, 4))
        if medians:
            axis.legend(fontsize="small", title="hyperparameters", title_fontsize="small")
        else:
            axis.text(0.5, 0.5, "no successful run", transform=axis.transAxes, ha="center")
    fig.suptitle(title, fontsize="medium")
    fig.tight_layout()
    fig.savefig(svg_path)
    fig.savefig(png_path, dpi=110)


if __name__ == "__main__":
    main()
