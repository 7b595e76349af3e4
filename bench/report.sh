#!/usr/bin/env bash
# The benchmark report: builds the hub in release mode into a build folder of its own, runs every
# benchmark in one run, each path beside its reference measured in the same run (the machines
# are noisy), and writes into a folder
#   report.md   the table: median and p99 of each row and of its reference, and their ratios
#   chart.png   the ratios, and how the growth rows grow, drawn by gnuplot
#   rows.tsv, growth.tsv   the same figures as data;  raw/   what each program printed
#
#   bench/report.sh [--publish] [folder]    (default folder: report/ in the build folder)
#
# --publish also puts the table into the README (between its benchmark-report marks) and the
# chart into pictures/benchmark-report.png, for a commit. Run it again at will: each run starts
# the folder afresh.
#
# Environment: BUILD_DIR (default build-bench), JOBS (compile jobs, default 3), QUICK=1 (a few
# samples of each row: a check of the script, not figures), BENCH_TIMEOUT (seconds a program may
# run, default 300). Never part of the tests or CI. Installs what it needs: the packages of
# scripts/setup.sh, gnuplot-nox, and the Node packages of bench/ (the official SDK, mcp-remote,
# mcp-hub).
#
# A row is one small function below, listed in ROWS: it runs a program (run_bench), picks figures
# from the Markdown table the program printed (table_value), and adds rows (compare, add_row).
# A program whose table sets each row beside its reference in one line (row, median, p99,
# reference, median, p99) has all its rows taken as they are (add_wide_rows). A program that is
# not in the build skips its rows with a note.
set -euo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
PUBLISH=
if [ "${1:-}" = "--publish" ]; then
  PUBLISH=1
  shift
fi
export BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD=$(realpath -m "$BUILD_DIR")
OUT=$(realpath -m "${1:-$BUILD/report}")
QUICK=${QUICK:-}
BENCH_TIMEOUT=${BENCH_TIMEOUT:-300}

# Samples per row; QUICK takes a few of each.
if [ -n "$QUICK" ]; then
  PING_ROUNDS=200 START_RUNS=3 LIST_ROUNDS=5 DOCS_CALLS=50 HELD_PINGS=200 PROBE_RUNS=20
else
  # Pings and product calls are short and noisy: enough samples that their medians hold within a
  # few percent from one run to the next.
  PING_ROUNDS=20000 START_RUNS=30 LIST_ROUNDS=60 DOCS_CALLS=1000 HELD_PINGS=3000 PROBE_RUNS=600
fi

step() { printf '\n--- %s\n' "$*" >&2; }

# --- Setting up -----------------------------------------------------------------------------

install_report_packages() {
  if ! command -v gnuplot >/dev/null 2>&1; then
    step "Debian packages: installing gnuplot-nox"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox </dev/null
  fi
  local stamp=bench/node_modules/.installed-lock.sha256 want
  want=$(sha256sum bench/package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    step "Node packages in bench: npm ci"
    (cd bench && npm ci --no-audit --no-fund </dev/null)
    echo "$want" >"$stamp"
  fi
}

build_release() {
  step "Release build into $BUILD_DIR"
  JOBS=${JOBS:-3} BUILD_TYPE=Release scripts/setup.sh >&2
  cc -O2 -Wall -Wextra -o "$BUILD/bench_stdio_floor" bench/stdio_floor.c
  # The same floor loading the libraries the hub loads before its main: the HTTP library (with
  # what it links) and OpenSSL.
  cc -O2 -Wall -Wextra -o "$BUILD/bench_stdio_floor_linked" bench/stdio_floor.c \
    -Wl,--no-as-needed -lcpprest -lssl -lcrypto -Wl,--as-needed
}

# --- Running programs and reading their tables ------------------------------------------------

note() {
  printf '%s\n' "$*" >>"$OUT/notes.txt"
  printf 'note: %s\n' "$*" >&2
}

# The path of a benchmark program of the build (bench/NAME.cpp is built as bench_NAME).
bench_program() {
  local candidate
  for candidate in "$BUILD/bench_$1" "$BUILD/bench/$1" "$BUILD/bench/bench_$1" "$BUILD/$1"; do
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# run_bench TAG COMMAND...: runs a program with a time limit; what it printed is kept in
# raw/TAG.txt (and raw/TAG.err). Fails with a note when the program fails.
run_bench() {
  local tag=$1
  shift
  step "Running $tag: ${*#"$REPO/"}"
  local started=$SECONDS rc=0
  timeout --kill-after=10 "$BENCH_TIMEOUT" "$@" >"$OUT/raw/$tag.txt" 2>"$OUT/raw/$tag.err" </dev/null || rc=$?
  printf '%s took %d s\n' "$tag" $((SECONDS - started)) >&2
  [ "$rc" -eq 0 ] && return 0
  if [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] && grep -q '|' "$OUT/raw/$tag.txt"; then
    # A program that checks its exchanges and found one unexpected still printed its figures.
    note "$tag exited with $rc (see raw/$tag.err): its figures are kept, but check them."
    return 0
  fi
  note "$tag failed (exit $rc$([ "$rc" -eq 124 ] && echo ", over ${BENCH_TIMEOUT} s"); see raw/$tag.err): its rows are left out."
  return 1
}

# run_program TAG NAME [ARGS...]: run_bench of a program of the build; a missing one is a note.
run_program() {
  local tag=$1 name=$2 path
  shift 2
  if ! path=$(bench_program "$name"); then
    note "bench/$name is not in this build: its rows are left out."
    return 1
  fi
  run_bench "$tag" "$path" "$@"
}

# table_value FILE ROW_REGEX COLUMN_REGEX: the number in the first table line of FILE whose text
# matches ROW_REGEX and in the column whose header matches COLUMN_REGEX. A line's text is that of
# its cells that are not figures, in lower case, joined by a space ("hub, 2200 catalog tools");
# the regexes are extended and lower case. Tables are Markdown (cells between |) or columns set
# apart by two spaces or more; a header is a line of no figures after its first cell. Prints
# nothing when there is no such cell.
table_value() {
  awk -v row="$2" -v col="$3" '
    function cells(line, out,   n, i) {
      if (line ~ /\|/) {
        sub(/^[ \t]*\|/, "", line); sub(/\|[ \t]*$/, "", line)
        n = split(line, out, "|")
      } else {
        sub(/^[ \t]+/, "", line)
        n = split(line, out, /(  +|\t)/)
      }
      for (i = 1; i <= n; i++) { gsub(/^[ \t]+|[ \t]+$/, "", out[i]); out[i] = tolower(out[i]) }
      return n
    }
    function number(text) { return text ~ /^[-+]?[0-9][0-9.,]*([eE][-+]?[0-9]+)? ?(ms|s|us|µs|mb|kb|kib|mib|%|x)?$/ }
    {
      n = cells($0, c)
      if (n < 2 || c[1] ~ /^:?-+:?$/) next
      numbers = 0
      for (i = 2; i <= n; i++) if (number(c[i])) numbers++
      if (numbers == 0) { split("", header); for (i = 1; i <= n; i++) header[i] = c[i]; columns = n; next }
      text = ""
      for (i = 1; i <= n; i++) if (!number(c[i]) && c[i] != "") text = text (text == "" ? "" : " ") c[i]
      if (!columns || text !~ row) next
      for (i = 1; i <= columns; i++) {
        if (header[i] ~ col && number(c[i])) {
          value = c[i]; gsub(/[^-+0-9.eE]/, "", value); print value; exit
        }
      }
    }' "$1"
}

# table_rows FILE: every line of the tables of FILE that set a row beside its reference in one
# line, as "label TAB median TAB p99 TAB reference TAB median TAB p99" (TSV): tables whose header
# names two median columns, the first the row's and the second its reference's, and a reference
# column between them ("| measure | median ms | p99 ms | reference | median ms | p99 ms | ratio |").
# A line without a reference ("-") gives "-" for it.
table_rows() {
  awk '
    function cells(line, out,   n, i) {
      sub(/^[ \t]*\|/, "", line); sub(/\|[ \t]*$/, "", line)
      n = split(line, out, "|")
      for (i = 1; i <= n; i++) gsub(/^[ \t]+|[ \t]+$/, "", out[i])
      return n
    }
    function number(text) { return tolower(text) ~ /^[-+]?[0-9][0-9.,]*([eE][-+]?[0-9]+)? ?(ms|s|us|mb|kb|%|x)?$/ }
    function figure(text) { gsub(/[^-+0-9.eE]/, "", text); return text == "" ? "-" : text }
    !/\|/ { next }
    {
      n = cells($0, c)
      if (n < 2 || c[1] ~ /^:?-+:?$/) next
      numbers = 0
      for (i = 2; i <= n; i++) if (number(c[i])) numbers++
      if (numbers == 0) {
        m1 = m2 = p1 = p2 = ref = 0
        for (i = 2; i <= n; i++) {
          h = tolower(c[i])
          if (h ~ /median|p50/) { if (!m1) m1 = i; else if (!m2) m2 = i }
          else if (h ~ /p99/) { if (!p1) p1 = i; else if (!p2) p2 = i }
          else if (h ~ /reference/ && !ref) ref = i
        }
        wide = m1 && m2 && ref > m1 && ref < m2
        next
      }
      if (!wide || !number(c[m1])) next
      reference = (c[ref] == "" || c[ref] == "-" || !number(c[m2])) ? "-" : c[ref]
      printf "%s\t%s\t%s\t%s\t%s\t%s\n", c[1], figure(c[m1]), p1 ? figure(c[p1]) : "-", reference,
        reference == "-" ? "-" : figure(c[m2]), (reference == "-" || !p2) ? "-" : figure(c[p2])
    }' "$1"
}

# add_wide_rows SECTION FILE [GROWTH_REGEX GROUP]: every row of FILE's tables that sets a row beside
# its reference in one line; rows whose label matches GROWTH_REGEX (its first number is the x of
# the point) also give points of the growth panel GROUP, the row's and its reference's.
add_wide_rows() {
  local section=$1 file=$2 growth=${3:-} group=${4:-} label median p99 reference ref_median ref_p99 x count=0
  while IFS=$'\t' read -r label median p99 reference ref_median ref_p99; do
    add_row "$section" "$label" ms "$median" "$p99" "$reference" "$ref_median" "$ref_p99"
    count=$((count + 1))
    [ "$reference" = "-" ] && note "$section, $label: no reference in the program's table."
    if [ -n "$growth" ] && [[ ${label,,} =~ $growth ]]; then
      x=$(grep -o '[0-9][0-9,]*' <<<"$label" | head -1 | tr -d ,)
      add_growth "$group" hub "$x" "$median"
      [ "$reference" = "-" ] || add_growth "$group" reference "$x" "$ref_median"
    fi
  done < <(table_rows "$file")
  [ "$count" -gt 0 ]
}

# --- Rows -------------------------------------------------------------------------------------

ROW_KEY=0
# add_row SECTION LABEL UNIT MEDIAN P99 REFERENCE REF_MEDIAN REF_P99: one row of the report;
# a figure that does not apply is "-".
add_row() {
  ROW_KEY=$((ROW_KEY + 1))
  printf '%s\t' "$ROW_KEY" "$@" >>"$OUT/rows.tsv"
  printf '\n' >>"$OUT/rows.tsv"
}

# compare SECTION FILE LABEL ROW_REGEX REFERENCE REF_REGEX [UNIT]: the median and p99 of two
# lines of one table as a row and its reference.
compare() {
  local section=$1 file=$2 label=$3 row=$4 reference=$5 ref=$6 unit=${7:-ms}
  local median p99 ref_median ref_p99
  median=$(table_value "$file" "$row" 'median|p50')
  p99=$(table_value "$file" "$row" 'p99')
  ref_median=$(table_value "$file" "$ref" 'median|p50')
  ref_p99=$(table_value "$file" "$ref" 'p99')
  if [ -z "$median" ] || [ -z "$ref_median" ]; then
    note "$section, $label: no line matching /$row/ or /$ref/ with a median in raw/$(basename "$file"): row left out."
    return 0
  fi
  add_row "$section" "$label" "$unit" "$median" "${p99:--}" "$reference" "$ref_median" "${ref_p99:--}"
}

# compare_column SECTION FILE LABEL ROW_REGEX REFERENCE REF_REGEX COLUMN_REGEX UNIT: one figure
# of each line (resident memory, threads), as a row whose p99 does not apply.
compare_column() {
  local section=$1 file=$2 label=$3 row=$4 reference=$5 ref=$6 column=$7 unit=$8 value ref_value
  value=$(table_value "$file" "$row" "$column")
  ref_value=$(table_value "$file" "$ref" "$column")
  if [ -z "$value" ] || [ -z "$ref_value" ]; then
    note "$section, $label: no /$column/ figure in lines /$row/ and /$ref/ of raw/$(basename "$file"): row left out."
    return 0
  fi
  add_row "$section" "$label" "$unit" "$value" - "$reference" "$ref_value" -
}

# add_growth GROUP SERIES X Y: one point of a curve of the chart's growth panel GROUP.
add_growth() {
  printf '%s\t%s\t%s\t%s\n' "$@" >>"$OUT/growth.tsv"
}

# 4400 -> 4,400
thousands() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }

STDIO_REFERENCES=()
stdio_references() {
  STDIO_REFERENCES=(--hub "$BUILD/ZelmoraMCPHub" --floor "$BUILD/bench_stdio_floor"
    --linked-floor "$BUILD/bench_stdio_floor_linked"
    --node "$(command -v node)" --sdk-server "$REPO/bench/sdk-stdio-server.mjs")
}

row_stdio_ping() {
  run_program stdio-ping stdio_server ping "$PING_ROUNDS" "${STDIO_REFERENCES[@]}" || return 0
  local f=$OUT/raw/stdio-ping.txt s="1. ping over stdio"
  compare "$s" "$f" "hub" '^hub$' "floor (C echo of a fixed line)" '^floor$'
  compare "$s" "$f" "hub" '^hub$' "official SDK stdio server" '^sdk stdio server$'
}

row_cold_start() {
  run_program stdio-start stdio_server start "$START_RUNS" "${STDIO_REFERENCES[@]}" || return 0
  local f=$OUT/raw/stdio-start.txt s="2. cold start, spawn to initialize answer"
  compare "$s" "$f" "hub" '^hub$' "official SDK stdio server" '^sdk stdio server$'
  # What loading the hub's libraries costs before any of its code runs, against a bare program.
  compare "$s" "$f" "floor linked with the hub's libraries (HTTP library, OpenSSL)" \
    "^floor linked with the hub's libraries$" "floor (C echo of a fixed line)" '^floor$'
  compare "$s" "$f" "hub" '^hub$' "floor linked with the hub's libraries" "^floor linked with the hub's libraries$"
}

row_idle_memory() {
  run_program idle-memory idle_memory "$(( START_RUNS < 5 ? START_RUNS : 5 ))" || return 0
  local f=$OUT/raw/idle-memory.txt s="2. idle hub, resident memory after its start"
  add_row "$s" "an idle hub, no session bus" MB "$(table_value "$f" '^no session bus$' '^rss mb$')" - "the goal" 10 -
  add_row "$s" "an idle hub with the tray's session bus" MB "$(table_value "$f" '^a session bus, no panel$' '^rss mb$')" - \
    "the goal" 10 -
  # Most of the resident pages are the shared libraries', counted whole in RSS for every process
  # that maps them: what the hub alone holds is the row against its RSS.
  add_row "$s" "an idle hub, no session bus: what it alone holds (private)" MB \
    "$(table_value "$f" '^no session bus$' '^private mb$')" - "its resident memory (RSS)" \
    "$(table_value "$f" '^no session bus$' '^rss mb$')" -
}

# The rows of the scaling goals; their programs print tables of their own, and these patterns
# name the lines of them that the goals compare.
row_probe_latency() {
  run_program probe-latency probe_latency --runs "$PROBE_RUNS" || return 0
  local f=$OUT/raw/probe-latency.txt s="3. probes (220 per tools/list)" n
  # The program sets each row beside its reference in one line: every row is taken as it is.
  add_wide_rows "$s" "$f" 'listening product' "probes: ms by listening products" && return 0
  compare "$s" "$f" "tools/list, 11 products x 20 slots" 'hub.*tools/list|tools/list.*hub' \
    "raw-socket reference client, same 220 POSTs" 'reference|raw'
  compare "$s" "$f" "product tool call with its discovery" 'product.*call|call.*discover' \
    "the same tools/call POSTed directly" 'direct'
  compare "$s" "$f" "first tools/list after start" 'first' \
    "raw-socket reference client, same 220 POSTs" 'reference|raw'
  for n in 1 5 11; do
    local median
    median=$(table_value "$f" "(^|[^0-9])$n listening products?" 'median|p50')
    [ -n "$median" ] && add_growth "probes: tools/list ms by listening products" hub "$n" "$median"
  done
  return 0
}

# column_value FILE FIRST COLUMN: in a table of whitespace-separated columns under a header line
# (lines starting with # are comments), the COLUMN figure of the line whose first field is FIRST.
column_value() {
  awk -v first="$2" -v column="$3" '
    /^#/ || NF == 0 { next }
    !header { for (i = 1; i <= NF; i++) at[$i] = i; header = 1; next }
    $1 == first && (column in at) { print $(at[column]); exit }' "$1"
}

row_held_calls() {
  run_program held-calls held_calls --pings "$HELD_PINGS" || return 0
  local f=$OUT/raw/held-calls.txt s="3. 1,000 held product calls" n value
  value=$(column_value "$f" 1000 held_rss_above_mb)
  if [ -z "$value" ]; then
    note "$s: no line for 1000 calls in raw/held-calls.txt: rows left out."
    return 0
  fi
  add_row "$s" "resident memory above idle, 1,000 held, peak (while the pings run, every discovery done)" MB "$value" - \
    "the goal" 64 -
  add_row "$s" "resident memory above idle, 1,000 held, once their discoveries are over" MB \
    "$(column_value "$f" 1000 settled_rss_above_mb)" - "the goal" 64 -
  add_row "$s" "threads while 1,000 are held" threads "$(column_value "$f" 1000 held_thr)" - \
    "threads of the idle hub" "$(column_value "$f" 1000 idle_thr)" -
  add_row "$s" "ping while 1,000 are held" ms "$(column_value "$f" 1000 ping_p50_ms)" \
    "$(column_value "$f" 1000 ping_p99_ms)" "ping while 10 are held" "$(column_value "$f" 10 ping_p50_ms)" \
    "$(column_value "$f" 10 ping_p99_ms)"
  for n in 10 100 1000; do
    value=$(column_value "$f" "$n" held_rss_above_mb)
    [ -n "$value" ] && add_growth "held calls: MB resident above idle" "peak" "$n" "$value"
    value=$(column_value "$f" "$n" settled_rss_above_mb)
    [ -n "$value" ] && add_growth "held calls: MB resident above idle" "settled" "$n" "$value"
  done
  return 0
}

# The same 1,000 held calls, with and without progress tokens, held through two heartbeat rounds
# (25 s) and pinged 5 ms apart so that the pings meet the rounds: what the heartbeats cost.
row_held_calls_progress() {
  local s="3. 1,000 held product calls with progress tokens" with=$OUT/raw/held-calls-progress.txt
  local without=$OUT/raw/held-calls-paced.txt
  local args=(--counts 1000 --delay-ms 25000 --ping-gap-ms 5 --pings "$HELD_PINGS")
  run_program held-calls-paced held_calls "${args[@]}" || return 0
  run_program held-calls-progress held_calls "${args[@]}" --progress || return 0
  if [ -z "$(column_value "$with" 1000 ping_p99_ms)" ] || [ -z "$(column_value "$without" 1000 ping_p99_ms)" ]; then
    note "$s: no line for 1000 calls in raw/held-calls-progress.txt or raw/held-calls-paced.txt: rows left out."
    return 0
  fi
  add_row "$s" "ping while 1,000 are held with progress tokens" ms "$(column_value "$with" 1000 ping_p50_ms)" \
    "$(column_value "$with" 1000 ping_p99_ms)" "1,000 held without" "$(column_value "$without" 1000 ping_p50_ms)" \
    "$(column_value "$without" 1000 ping_p99_ms)"
  add_row "$s" "threads while 1,000 are held with progress tokens" threads "$(column_value "$with" 1000 held_thr)" - \
    "1,000 held without" "$(column_value "$without" 1000 held_thr)" -
  add_row "$s" "progress notifications the 1,000 calls brought in 25 s" notifications \
    "$(column_value "$with" 1000 progress)" - "1,000 held without" "$(column_value "$without" 1000 progress)" -
  return 0
}

row_burst() {
  run_program burst burst || return 0
  local f=$OUT/raw/burst.txt s="3. burst, 10,000 requests x 20 hubs, trace lock held 3 s" value
  value=$(column_value "$f" 20 peak_threads)
  if [ -z "$value" ]; then
    note "$s: no line for 20 hubs in raw/burst.txt: rows left out."
    return 0
  fi
  add_row "$s" "threads of the busiest hub" threads "$value" - "the goal" 64 -
  add_row "$s" "requests answered (missing $(column_value "$f" 20 missing), twice $(column_value "$f" 20 duplicate))" \
    requests "$(column_value "$f" 20 answered)" - "requests written" "$(( $(column_value "$f" 20 requests) * 20 ))" -
  add_row "$s" "trace lines (out of order: $(column_value "$f" 20 out_of_order))" lines \
    "$(column_value "$f" 20 trace_lines)" - "requests traced" "$(( $(column_value "$f" 20 requests) * 20 ))" -
}

row_docs_call() {
  run_bench docs-call node "$REPO/bench/docs_call.mjs" "$DOCS_CALLS" || return 0
  local f=$OUT/raw/docs-call.txt s="4. docs_ tool call"
  compare "$s" "$f" "through the hub (stdio)" '-> hub -> server' "SDK HTTP client, direct" 'sdk http client'
  compare "$s" "$f" "through the hub (stdio)" '-> hub -> server' "through mcp-remote (stdio)" 'mcp-remote'
  compare "$s" "$f" "through the hub (stdio)" '-> hub -> server' "through mcp-hub (SDK SSE client)" '-> mcp-hub ->'
}

row_tool_list() {
  run_program stdio-list stdio_server list "$LIST_ROUNDS" "${STDIO_REFERENCES[@]}" || return 0
  local f=$OUT/raw/stdio-list.txt s="5. tools/list of the catalog" size value server
  for size in 220 1100 2200 4400; do
    compare "$s" "$f" "$(thousands "$size") catalog tools" "^hub, $size " "official SDK stdio server, same list" \
      "^sdk stdio server, $size "
  done
  compare "$s" "$f" "2,200 catalog tools" "^hub, 2200 " "floor writing the hub's answer line" "^floor, 2200 "
  for size in 220 1100 2200 4400; do
    for server in hub "sdk stdio server" floor; do
      value=$(table_value "$f" "^$server, $size " 'median')
      [ -n "$value" ] && add_growth "tools/list ms by catalog tools" "${server/sdk stdio server/SDK stdio server}" \
        "$size" "$value"
    done
  done
  return 0
}

# What one large request line costs: the hub's peak while it reads and answers the line, and what
# stays resident once it is answered and quiet, each beside the line's own size.
row_line_memory() {
  run_program line-memory line_memory || return 0
  local f=$OUT/raw/line-memory.txt s="6. one large request line, the hub's memory" size shape line
  for size in 10 100; do
    for shape in "a string" numbers "a string to a product" "numbers to a product"; do
      line=$(table_value "$f" "^$size mb line of $shape$" '^line mb$')
      [ -n "$line" ] || continue
      add_row "$s" "peak, a $size MB line of $shape" MB "$(table_value "$f" "^$size mb line of $shape$" '^peak mb$')" - \
        "the line" "$line" -
      add_row "$s" "resident once answered, a $size MB line of $shape" MB \
        "$(table_value "$f" "^$size mb line of $shape$" '^resident after mb$')" - \
        "an idle hub" "$(table_value "$f" "^$size mb line of $shape$" '^idle mb$')" -
    done
  done
  return 0
}

ROWS=(row_stdio_ping row_cold_start row_idle_memory row_probe_latency row_held_calls row_held_calls_progress row_burst
  row_docs_call row_tool_list row_line_memory)

# --- The report -------------------------------------------------------------------------------

# Figures with three significant digits, or as they are when they are not numbers.
FORMAT_AWK='function fmt(v) {
  if (v !~ /^[-+]?[0-9.]+([eE][-+]?[0-9]+)?$/) return v
  if (v == int(v) && v >= 1) return sprintf("%d", v)
  if (v >= 100) return sprintf("%.0f", v)
  if (v >= 10) return sprintf("%.1f", v)
  if (v >= 1) return sprintf("%.2f", v)
  return sprintf("%.3g", v)
}
function figure(v, unit) { return (v == "-" || v == "") ? "-" : fmt(v) unit }
function ratio(a, b) { return (a ~ /^[-+0-9.eE]+$/ && b ~ /^[-+0-9.eE]+$/ && b + 0 != 0) ? sprintf("%.2f", a / b) : "-" }'

write_table() {
  awk -F'\t' "$FORMAT_AWK"'
    BEGIN {
      print "| # | row | median | p99 | reference | median | p99 | ratio of medians | ratio of p99 |"
      print "|---|---|---:|---:|---|---:|---:|---:|---:|"
    }
    {
      if ($2 != section) { section = $2; printf "| | **%s** | | | | | | | |\n", section }
      unit = " " $4
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $3, figure($5, unit), figure($6, unit), $7,
        figure($8, unit), figure($9, unit), ratio($5, $8), ratio($6, $9)
    }' "$OUT/rows.tsv"
}

write_chart() {
  local plot=$OUT/chart.gp groups=() group panels
  awk -F'\t' "$FORMAT_AWK"'{ print $1, ratio($5, $8), ratio($6, $9) }' "$OUT/rows.tsv" | sed 's/ - / NaN /; s/ -$/ NaN/' \
    >"$OUT/ratios.dat"
  if [ -s "$OUT/growth.tsv" ]; then
    mapfile -t groups < <(cut -f1 "$OUT/growth.tsv" | awk '!seen[$0]++')
  fi
  panels=$((1 + ${#groups[@]}))
  {
    echo "set terminal pngcairo size 1200,$((420 * panels)) font 'DejaVu Sans,11'"
    echo "set output '$OUT/chart.png'"
    echo "set multiplot layout $panels,1"
    echo "set title 'Each row of the table against its reference, same run: ratio (below 1: the hub is faster)'"
    echo "set style data histograms; set style histogram clustered gap 1; set style fill solid 0.8 border -1"
    echo "set logscale y 10; set format y '%g'; set ylabel 'ratio to reference'; set xlabel 'row of the table (#)'"
    echo "set grid ytics; set key top center horizontal; set yrange [0.01:100]"
    echo "plot '$OUT/ratios.dat' using 2:xtic(1) title 'median' lc rgb '#2b6cb0', '' using 3 title 'p99' lc rgb '#dd6b20', 1 notitle lc rgb 'black' dt 2"
    echo "unset logscale; set format y '%g'; set style data linespoints; set yrange [0:*]"
    for group in "${groups[@]}"; do
      echo "set title '$group'; set ylabel ''; set xlabel ''; set key top left"
      local series=() s plots=()
      mapfile -t series < <(awk -F'\t' -v g="$group" '$1 == g && !seen[$2]++ { print $2 }' "$OUT/growth.tsv")
      for s in "${series[@]}"; do
        local data=$OUT/growth-$(echo "$group-$s" | tr -c 'A-Za-z0-9\n' '_').dat
        awk -F'\t' -v g="$group" -v s="$s" '$1 == g && $2 == s { print $3, $4 }' "$OUT/growth.tsv" >"$data"
        plots+=("'$data' using 1:2 title '$s' lw 2 pt 7")
      done
      (IFS=,; echo "plot ${plots[*]}")
    done
    echo "unset multiplot"
  } >"$plot"
  gnuplot "$plot"
}

write_heading() {
  local commit
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  {
    echo "Written by bench/report.sh on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, release build;"
    echo "$(nproc) cores, load average $LOAD_BEFORE before and $(cut -d' ' -f1-3 /proc/loadavg) after."
    echo "Each row and its reference were measured in the same run; ratio = the row's figure / its reference's."
  } >"$OUT/heading.md"
}

write_report() {
  {
    echo "# Benchmark report"
    echo
    cat "$OUT/heading.md"
    echo
    write_table
    echo
    echo "![chart](chart.png)"
    if [ -s "$OUT/notes.txt" ]; then
      echo
      echo "## Notes"
      echo
      sed 's/^/- /' "$OUT/notes.txt"
    fi
    echo
    echo "## The tables as the programs printed them"
    local raw
    for raw in "$OUT"/raw/*.txt; do
      [ -s "$raw" ] || continue
      echo
      echo "### $(basename "$raw" .txt)"
      echo
      cat "$raw"
    done
  } >"$OUT/report.md"
}

# The README's copy of the table, between its marks, and the chart under pictures/.
publish() {
  cp "$OUT/chart.png" pictures/benchmark-report.png
  { cat "$OUT/heading.md"; echo; write_table; } >"$OUT/readme-block.md"
  if [ -s "$OUT/notes.txt" ]; then
    printf '\n' >>"$OUT/readme-block.md"
    sed 's/^/- /' "$OUT/notes.txt" >>"$OUT/readme-block.md"
  fi
  awk -v block="$OUT/readme-block.md" '
    /<!-- benchmark-report:start -->/ { print; while ((getline line < block) > 0) print line; skip = 1; next }
    /<!-- benchmark-report:end -->/ { skip = 0 }
    !skip' README.md >"$OUT/README.md"
  cp "$OUT/README.md" README.md
  echo "Published: the table into README.md, the chart into pictures/benchmark-report.png" >&2
}

main() {
  # setup.sh first: on a fresh machine it brings Node and npm too.
  build_release
  install_report_packages
  rm -rf "$OUT"
  mkdir -p "$OUT/raw"
  : >"$OUT/rows.tsv"
  : >"$OUT/notes.txt"
  : >"$OUT/growth.tsv"
  LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  # The programs find the hub and the tools of this build as the tests do.
  export HUB_BINARY=$BUILD/ZelmoraMCPHub TOOLS_DIR=$BUILD
  stdio_references
  local started=$SECONDS row
  for row in "${ROWS[@]}"; do
    "$row" || note "$row failed: its rows may be missing."
  done
  step "Writing the report into $OUT ($((SECONDS - started)) s of benchmarks)"
  write_heading
  write_report
  write_chart
  sed -n '/^| #/,/^$/p' "$OUT/report.md"
  [ -z "$PUBLISH" ] || publish
  echo "Report: $OUT/report.md, chart: $OUT/chart.png"
}

main
