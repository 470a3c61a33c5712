#!/bin/bash
# make demo: the telemetry link live, with the ground station beside it.
#
# linksim runs scenarios/demo.toml paced to the wall clock. Corvel's console
# (standard output) goes, raw, into build/bin/groundstation, which decodes it
# and serves the live page, and into build/demo/console.raw; this terminal
# shows the ground station's decoded view, one line per packet. (The raw
# console is not shown: an altitude packet ends without a line feed and the
# next GPS packet begins with a carriage return, so a terminal writes one
# over the other.) The air log goes to a file the page follows. Ctrl-C ends
# the run with linksim's summary and stops the ground station.
#
#   DEMO_PORT=8081 make demo     # another port than 8080 for the page
#   DEMO_FOR=60s make demo       # a shorter run than the scenario's
#
# Exit status: linksim's (0 at the end of the run or after Ctrl-C); 1 when the
# port is taken or the ground station cannot serve (one line says why).
set -u
cd "$(dirname "$0")/.."

port=${DEMO_PORT:-8080}
address=127.0.0.1:$port
run_for=()
[[ -n ${DEMO_FOR:-} ]] && run_for=(--for "$DEMO_FOR")
out=${DEMO_OUT:-build/demo}
linksim=${DEMO_LINKSIM:-build/bin/linksim}
station=${DEMO_GROUNDSTATION:-build/bin/groundstation}

# Something else already answers there: the address would lead to it.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "demo: port $port is taken (something already listens on $address); DEMO_PORT=N make demo serves the page on another port" >&2
    exit 1
fi

mkdir -p "$out"
fifo=$out/console.fifo
rm -f "$fifo"
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
: >"$out/air.jsonl"  # there from the start, for the page to follow

# Ctrl-C is for linksim and the ground station, which both end cleanly on it;
# this script and tee ignore it, so tee passes on every byte linksim writes
# until its output ends, and the script waits for both.
trap '' INT

# The ground station opens the pipe for reading and writing, so it starts at
# once instead of waiting for a writer; with --serve, the end of the input
# does not end it anyway.
"$station" - --serve "$address" --air-log "$out/air.jsonl" --csv "$out/flight.csv" \
    --geojson "$out/flight.geojson" --kml "$out/flight.kml" --overwrite \
    0<>"$fifo" > >(tee "$out/records.txt") 2>"$out/groundstation.log" &
station_pid=$!

# Serving once its port answers (at most 10 s).
serving=
for _ in $(seq 100); do
    if ! kill -0 "$station_pid" 2>/dev/null; then
        echo "demo: the ground station did not start: $(head -n 1 "$out/groundstation.log")" >&2
        echo "demo: (DEMO_PORT=N make demo serves the page on another port)" >&2
        exit 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then serving=1; break; fi
    sleep 0.1
done
if [[ -z $serving ]]; then
    echo "demo: the ground station did not answer on $address within 10 s (its log: $out/groundstation.log)" >&2
    kill "$station_pid" 2>/dev/null
    exit 1
fi

echo "The ground station's page: http://$address/"
echo "(its records in $out/records.txt, Corvel's raw console in $out/console.raw, logs in $out/)"
echo "What Corvel receives, as the ground station decodes it (Ctrl-C to stop):"
"$linksim" run scenarios/demo.toml --pace realtime --summary --quiet --air-log "$out/air.jsonl" \
    "${run_for[@]}" | tee --output-error=warn-nopipe "$fifo" >"$out/console.raw"
status=${PIPESTATUS[0]}

# After Ctrl-C the ground station is stopping too; after the end of the run
# it serves on.
for _ in $(seq 20); do
    kill -0 "$station_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$station_pid" 2>/dev/null; then
    echo "demo: the run has ended; the page stays up on http://$address/ until Ctrl-C" >&2
fi
wait "$station_pid"
exit "$status"
