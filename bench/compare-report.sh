#!/bin/bash
# Turns the raw measurements of bench/compare.sh into the Markdown table and
# the PNG plot: medians over the repetitions, bits per byte, the goals QUILLFEN
# is held to on the text and the source corpora, and one plot panel per corpus
# with compressed size (bits per byte) against compression speed.
#
# Usage: bench/compare-report.sh RAW.tsv MACHINE.txt OUT.md OUT.png
set -u -o pipefail
export LC_ALL=C
raw=${1:?raw tsv} machine=${2:?machine file} md=${3:?markdown out} png=${4:?png out}
plotdir=$(mktemp -d "${TMPDIR:-/tmp}/compare-plot.XXXXXX") || exit 1
trap 'rm -rf "$plotdir"' EXIT

awk -F'\t' -v machine="$machine" -v plotdir="$plotdir" '
function median(list,   n, v, i, j, x) {
  n = split(list, v, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) { x = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
  return n % 2 ? v[(n + 1) / 2] + 0 : (v[n / 2] + v[n / 2 + 1]) / 2
}
function commas(n,   s, r) {
  s = sprintf("%d", n); r = ""
  while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
  return s r
}
function secs(x) { return x == "" ? "—" : (x < 10 ? sprintf("%.3f", x) : sprintf("%.1f", x)) }
function mib(x) { return x == "" ? "n/a" : sprintf("%.0f", x / 1024) }
function mem(k1, kn,   a, b) {
  a = mib(kb[k1]); if (!(kn in times)) return a
  b = mib(kb[kn]); return a " / " b
}
NR == 1 { next }
{
  corpus = $1; key = $1 SUBSEP $3 SUBSEP $4 SUBSEP $5 SUBSEP $6
  if (!(corpus in insize)) { corpora[++ncorpora] = corpus; insize[corpus] = $2 }
  entry = $3 SUBSEP $4
  if (!(entry in seen)) { seen[entry] = 1; entries[++nentries] = entry }
  if ($6 == "check") { status[key] = $11; next }
  times[key] = times[key] " " $8
  if ($9 != "NA") rss[key] = rss[key] " " $9
  if ($6 == "c") outsize[key] = $10
  if ($5 > 1) nthreads = $5
}
END {
  for (k in times) sec[k] = median(times[k])
  for (k in rss) kb[k] = median(rss[k])
  desc["text.dict"] = "GCIDE dictionary text (dict-gcide)"
  desc["source.tar"] = "kernel sources, tar (linux-source-6.1)"
  desc["speech.wav"] = "16-bit mono speech, 22050 Hz (espeak-ng)"
  desc["code.so"] = "shared libraries, x86-64 code (libc6, libstdc++6, ...)"
  n = nthreads == "" ? "n" : nthreads

  print "# QUILLFEN against other compressors"
  print ""
  while ((getline line < machine) > 0) print "- " line
  print ""
  print "Times are wall-clock seconds, medians of the runs (counted in latest.tsv); 1T is one thread"
  print "(QUILLFEN with OMP_NUM_THREADS=1, `lbzip2 -n1`, `xz -T1`, `zstd --single-thread`,"
  print "7-Zip `-mmt=1`), " n "T all " n " threads; — marks a tool without a multi-threaded"
  print "mode. Memory is the peak resident set (MiB, one thread / all threads). Size and"
  print "bits per byte are those of the one-thread archive; a different all-threads size is"
  print "given in brackets. Check: every archive restored its input exactly."
  for (ci = 1; ci <= ncorpora; ci++) {
    c = corpora[ci]
    print ""
    print "## " c ": " (c in desc ? desc[c] : c) ", " commas(insize[c]) " bytes"
    print ""
    print "| Tool | Setting | Size | bpb | Comp 1T s | Decomp 1T s | Comp " n "T s | Decomp " n "T s | Mem comp | Mem decomp | Check |"
    print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    data = plotdir "/" ci ".dat"
    for (ei = 1; ei <= nentries; ei++) {
      split(entries[ei], te, SUBSEP); tool = te[1]; set = te[2]
      b = c SUBSEP tool SUBSEP set SUBSEP
      c1 = b 1 SUBSEP "c"; d1 = b 1 SUBSEP "d"; cn = b nthreads SUBSEP "c"; dn = b nthreads SUBSEP "d"
      s1 = b 1 SUBSEP "check"; sn = b nthreads SUBSEP "check"
      if (!(s1 in status)) continue
      st = status[s1]; if (sn in status && status[sn] != "ok") st = st == "ok" ? status[sn] " (" n "T)" : st
      tool_cell = tool == "quillfen" ? "**QUILLFEN**" : tool
      if (!(c1 in outsize)) { printf "| %s | `%s` | | | | | | | | | %s |\n", tool_cell, set, st; continue }
      size = outsize[c1]; bpb = 8 * size / insize[c]
      sz = commas(size); if (cn in outsize && outsize[cn] != size) sz = sz " (" commas(outsize[cn]) ")"
      printf "| %s | `%s` | %s | %.3f | %s | %s | %s | %s | %s | %s | %s |\n", tool_cell, set, sz, bpb,
        secs(sec[c1]), secs(sec[d1]), secs(sec[cn]), secs(sec[dn]), mem(c1, cn), mem(d1, dn), st
      # plot row: speed 1T, bpb 1T, speed nT, bpb nT, colour, label
      sp1 = sec[c1] > 0 ? insize[c] / 1e6 / sec[c1] : "NaN"
      spn = cn in sec && sec[cn] > 0 ? insize[c] / 1e6 / sec[cn] : "NaN"
      bpbn = cn in outsize ? 8 * outsize[cn] / insize[c] : "NaN"
      printf "%s %s %s %s %d \"%s\"\n", sp1, bpb, spn, bpbn, tool == "quillfen" ? 1 : 2,
        (tool == "quillfen" ? "Q" : tool) " " set > data
    }
    close(data)
    print c (c in desc ? ": " desc[c] : "") ", " commas(insize[c]) " bytes" > (plotdir "/" ci ".title")
    close(plotdir "/" ci ".title")
  }

  # Goals, with the default switches, on the text and the source corpora.
  ng = 0
  for (ci = 1; ci <= ncorpora; ci++) if (corpora[ci] == "text.dict" || corpora[ci] == "source.tar") goal[++ng] = corpora[ci]
  if (ng == 0) exit
  print ""
  print "## Goals (QUILLFEN with its defaults)"
  print ""
  hdr = "| Goal |"; sep = "|---|"
  for (g = 1; g <= ng; g++) { hdr = hdr " " goal[g] " |"; sep = sep "---|" }
  print hdr; print sep
  row("smaller than `xz -9e` by at least 18%", "size", "xz", "-9e", 1, 18)
  row("smaller than `bzip2 -9` by at least 22%", "size", "bzip2", "-9", 1, 22)
  row("compression, 1 thread: at most 1.5 × `bzip2 -9`", "c", "bzip2", "-9", 1, 1.5)
  row("decompression, 1 thread: at most `bzip2 -d`", "d", "bzip2", "-9", 1, 1)
  row("compression, all threads: at most 4 × `lbzip2 -9`", "c", "lbzip2", "-9", nthreads, 4)
  row("decompression, all threads: at most 2 × `lbzip2 -d`", "d", "lbzip2", "-9", nthreads, 2)
}
function row(text, what, tool, set, t, bound,   g, c, qk, pk, line, v, ok) {
  line = "| " text " |"
  for (g = 1; g <= ng; g++) {
    c = goal[g]
    if (what == "size") {
      qk = c SUBSEP "quillfen" SUBSEP "default" SUBSEP 1 SUBSEP "c"; pk = c SUBSEP tool SUBSEP set SUBSEP 1 SUBSEP "c"
      if (!(qk in outsize) || !(pk in outsize)) { line = line " n/a |"; continue }
      v = 100 * (1 - outsize[qk] / outsize[pk]); ok = v >= bound
      line = line sprintf(" %.1f%% %s: %s |", v < 0 ? -v : v, v < 0 ? "larger" : "smaller", ok ? "met" : "**not met**")
    } else {
      qk = c SUBSEP "quillfen" SUBSEP "default" SUBSEP t SUBSEP what; pk = c SUBSEP tool SUBSEP set SUBSEP t SUBSEP what
      if (t == "" || !(qk in sec) || !(pk in sec) || sec[pk] <= 0) { line = line " n/a |"; continue }
      v = sec[qk] / sec[pk]; ok = v <= bound
      line = line sprintf(" %.2f ×: %s |", v, ok ? "met" : "**not met**")
    }
  }
  print line
}
' "$raw" > "$md" || exit 1

# --- plot -------------------------------------------------------------------
command -v gnuplot > /dev/null || { echo "compare-report: gnuplot missing (apt-get install gnuplot-nox): no plot" >&2; exit 0; }
panels=$(ls "$plotdir"/*.dat 2> /dev/null | wc -l)
[ "$panels" -gt 0 ] || exit 0
cols=1 rows=1
[ "$panels" -ge 2 ] && cols=2
[ "$panels" -ge 3 ] && rows=$(((panels + 1) / 2))
term="pngcairo size $((cols * 900)),$((rows * 650)) font 'sans,10'"
gnuplot -e 'set terminal pngcairo' > /dev/null 2>&1 || term="png size $((cols * 900)),$((rows * 650))"
{
  echo "set terminal $term"
  echo "set output '$png'"
  echo "set multiplot layout $rows,$cols"
  echo "set logscale x"
  echo "set grid"
  echo "set xlabel 'compression speed, MB/s (log scale)'"
  echo "set ylabel 'compressed size, bits per byte'"
  echo "set key below horizontal spacing 1.2"
  echo "set bmargin 7"
  echo "set xlabel offset 0,0.3"
  echo "set style line 1 lc rgb '#c0392b' pt 7 ps 1.4"
  echo "set style line 2 lc rgb '#2c6fbb' pt 7 ps 1.2"
  for f in $(ls "$plotdir"/*.dat | sort -V); do
    title=$(cat "${f%.dat}.title")
    echo "set title '$title'"
    echo "plot '$f' u 1:(\$5==1?\$2:NaN) w p ls 1 t 'QUILLFEN, 1 thread', \\"
    echo "     '' u 1:(\$5==2?\$2:NaN) w p ls 2 t 'others, 1 thread', \\"
    echo "     '' u 3:(\$5==1?\$4:NaN) w p lc rgb '#c0392b' pt 6 ps 1.4 t 'QUILLFEN, all threads', \\"
    echo "     '' u 3:(\$5==2?\$4:NaN) w p lc rgb '#2c6fbb' pt 6 ps 1.2 t 'others, all threads', \\"
    echo "     '' u 1:2:6 w labels offset 0.6,0.5 left font ',8' notitle"
  done
  echo "unset multiplot"
} > "$plotdir/plot.gp"
gnuplot "$plotdir/plot.gp" 2> "$plotdir/gnuplot.err" || { cat "$plotdir/gnuplot.err" >&2; exit 1; }
