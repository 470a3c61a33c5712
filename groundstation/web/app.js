// The live page: polls /api/state once a second, asking only for the points
// it does not have yet, and draws the track, the altitudes, the packet rate
// and, with linksim's air log, the radio. Everything it holds is capped at
// what the program keeps (config.max_track_points, config.max_air_packets).
'use strict';

const POLL_MS = 1000;
const RETRY_MS = 2000;
const DAY_S = 86400;

// Kept on window for people poking at the page and for the browser test.
const gs = {
  cursor: {track: 0, altimeter: 0, air: 0},
  config: null,
  state: null,       // the last reply
  polls: 0,
  caughtUp: false,   // the last reply had every point the program keeps
  map: null,
  track: null,
  lastFix: null,
  charts: {},
  airOffset: null,   // flight time less air-log time, once known
};
window.gs = gs;

function clock(t) {
  if (t === null || t === undefined) return '–';
  const s = ((t % DAY_S) + DAY_S) % DAY_S;
  const hh = Math.floor(s / 3600), mm = Math.floor(s / 60) % 60, ss = s % 60;
  return `${String(hh).padStart(2, '0')}:${String(mm).padStart(2, '0')}:${ss.toFixed(2).padStart(5, '0')}`;
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return '–';
  if (seconds < 120) return `${seconds.toFixed(0)} s ago`;
  if (seconds < 7200) return `${(seconds / 60).toFixed(0)} min ago`;
  return `${(seconds / 3600).toFixed(1)} h ago`;
}

function setText(id, text) { document.getElementById(id).textContent = text; }

// Drops the oldest entries beyond `max`.
function cap(array, max) { if (array.length > max) array.splice(0, array.length - max); }

// ---- the map: no tiles unless --tiles gave some; a lat/lon grid and a scale

const GRID_STEPS = [20, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.0002, 0.0001];

function gridLabel(v, step, positive, negative) {
  const decimals = Math.max(0, Math.ceil(-Math.log10(step) - 1e-9));
  return `${Math.abs(v).toFixed(decimals)}°${v >= 0 ? positive : negative}`;
}

function drawGrid(map, layer) {
  layer.clearLayers();
  const b = map.getBounds();
  const span = Math.max(b.getNorth() - b.getSouth(), (b.getEast() - b.getWest()) / 2);
  const step = GRID_STEPS.find((s) => span / s >= 3) || GRID_STEPS[GRID_STEPS.length - 1];
  const style = {color: '#9aa8b5', weight: 1, opacity: 0.6, interactive: false};
  const lat0 = Math.ceil(b.getSouth() / step) * step;
  const lon0 = Math.ceil(b.getWest() / step) * step;
  for (let lat = lat0; lat <= b.getNorth(); lat += step) {
    layer.addLayer(L.polyline([[lat, b.getWest()], [lat, b.getEast()]], style));
    // No latitude label in the top row, where the longitudes are labelled.
    if (map.latLngToContainerPoint([lat, b.getWest()]).y < 32) continue;
    layer.addLayer(L.marker([lat, b.getWest()], {interactive: false, icon: L.divIcon(
      {className: 'grid-label', html: gridLabel(lat, step, 'N', 'S'), iconAnchor: [-4, 14]})}));
  }
  for (let lon = lon0; lon <= b.getEast(); lon += step) {
    layer.addLayer(L.polyline([[b.getSouth(), lon], [b.getNorth(), lon]], style));
    // Along the top: the scale sits in the bottom-left corner.
    layer.addLayer(L.marker([b.getNorth(), lon], {interactive: false, icon: L.divIcon(
      {className: 'grid-label', html: gridLabel(lon, step, 'E', 'W'), iconAnchor: [-4, -2]})}));
  }
}

function setUpMap(config) {
  // The zoom buttons at the bottom right: the top edge carries the grid's
  // labels, the bottom left the scale.
  const map = L.map('map', {maxZoom: 19, attributionControl: !!config.tiles, zoomControl: false});
  L.control.zoom({position: 'bottomright'}).addTo(map);
  if (config.tiles) L.tileLayer(config.tiles, {maxZoom: 19}).addTo(map);
  map.setView([0, 0], 2);
  L.control.scale({metric: true, imperial: false}).addTo(map);
  const grid = L.layerGroup().addTo(map);
  map.on('moveend zoomend resize', () => drawGrid(map, grid));
  drawGrid(map, grid);
  gs.track = L.polyline([], {color: '#c0392b', weight: 3}).addTo(map);
  gs.lastFix = L.circleMarker([0, 0], {radius: 6, color: '#1f3b57', fillOpacity: 0.9});
  gs.station = L.marker([0, 0], {title: 'ground station', icon: L.divIcon(
    {className: 'station-icon', html: '▲', iconSize: [16, 16], iconAnchor: [8, 8]})});
  gs.burst = L.circleMarker([0, 0], {radius: 5, color: '#7d3c98', fillOpacity: 0.9});
  gs.landing = L.circle([0, 0], {radius: 1, color: '#d35400', weight: 2, fillOpacity: 0.15});
  gs.landingPoint = L.circleMarker([0, 0], {radius: 4, color: '#d35400', fillOpacity: 1});
  gs.map = map;
}

function follow() {
  if (!document.getElementById('follow').checked) return;
  const points = gs.track.getLatLngs();
  if (points.length === 0) return;
  const bounds = L.latLngBounds(gs.track.getBounds().getSouthWest(), gs.track.getBounds().getNorthEast());
  // The predicted landing and its circle in view too, when there is one.
  if (gs.map.hasLayer(gs.landing)) bounds.extend(gs.landing.getBounds());
  if (bounds.getNorthEast().equals(bounds.getSouthWest())) {
    gs.map.setView(bounds.getCenter(), 16);
  } else {
    gs.map.fitBounds(bounds, {padding: [20, 20], maxZoom: 17});
  }
}

// ---- charts

function lineDataset(label, color, yAxisID) {
  return {label, data: [], borderColor: color, backgroundColor: color, borderWidth: 1.5, pointRadius: 0,
          yAxisID: yAxisID || 'y'};
}

function setUpCharts() {
  const common = {
    parsing: false, normalized: true, animation: false, responsive: true, maintainAspectRatio: false,
    interaction: {mode: 'nearest', axis: 'x', intersect: false},
    plugins: {decimation: {enabled: true, algorithm: 'lttb', samples: 1000}},
  };
  gs.charts.altitude = new Chart(document.getElementById('altitude-chart'), {
    type: 'line',
    data: {datasets: [lineDataset('GPS altitude (m)', '#c0392b'), {...lineDataset('altimeter (m)', '#2471a3'), borderDash: [6, 4]}]},
    options: {...common, scales: {
      x: {type: 'linear', title: {display: true, text: 'UTC'}, ticks: {callback: (v) => clock(v).slice(0, 8)}},
      y: {title: {display: true, text: 'metres'}}}},
  });
  gs.charts.perMinute = new Chart(document.getElementById('minute-chart'), {
    type: 'bar',
    data: {labels: [], datasets: [
      {label: 'GPS', data: [], backgroundColor: '#c0392b'},
      {label: 'altimeter', data: [], backgroundColor: '#2471a3'}]},
    options: {animation: false, responsive: true, maintainAspectRatio: false,
              scales: {x: {stacked: true}, y: {stacked: true, beginAtZero: true, ticks: {precision: 0}}}},
  });
}

function setUpRadioChart() {
  gs.charts.radio = new Chart(document.getElementById('radio-chart'), {
    type: 'line',
    data: {datasets: [lineDataset('RSSI (dBm)', '#7d3c98'), lineDataset('SNR (dB)', '#148f77', 'snr')]},
    options: {parsing: false, animation: false, responsive: true, maintainAspectRatio: false,
              // Air-log seconds, labelled as UTC once a GPS packet in the
              // air log gave the offset: the altitude chart's axis.
              scales: {x: {type: 'linear', title: {display: true, text: 'air time (s)'},
                           ticks: {callback: (v) => gs.airOffset === null ? v : clock(v + gs.airOffset).slice(0, 8)}},
                       y: {title: {display: true, text: 'dBm'}},
                       snr: {position: 'right', title: {display: true, text: 'dB'}, grid: {drawOnChartArea: false}}}},
  });
}

// ---- applying a reply

function applyTrack(reply) {
  const max = gs.config.max_track_points;
  const latlngs = gs.track.getLatLngs();
  const gpsAlt = gs.charts.altitude.data.datasets[0].data;
  for (const [seq, t, lat, lon, alt] of reply.track.points) {
    latlngs.push(L.latLng(lat, lon));
    if (t !== null && alt !== null) gpsAlt.push({x: t, y: alt});
    gs.cursor.track = seq;
  }
  cap(latlngs, max);
  cap(gpsAlt, max);
  gs.track.setLatLngs(latlngs);
  const altimeter = gs.charts.altitude.data.datasets[1].data;
  for (const [seq, t, metres] of reply.altimeter.points) {
    if (t !== null) altimeter.push({x: t, y: metres});
    gs.cursor.altimeter = seq;
  }
  cap(altimeter, max);
  if (reply.track.points.length || reply.altimeter.points.length) {
    gs.charts.altitude.update('none');
    follow();
  }
}

function applyLastFix(reply) {
  const f = reply.last_fix;
  if (f) {
    setText('fix-time', clock(f.t));
    setText('fix-lat', `${Math.abs(f.lat).toFixed(6)}° ${f.lat >= 0 ? 'N' : 'S'}`);
    setText('fix-lon', `${Math.abs(f.lon).toFixed(6)}° ${f.lon >= 0 ? 'E' : 'W'}`);
    setText('fix-alt', f.alt === null ? '–' : `${f.alt.toFixed(1)} m`);
    setText('fix-sats', f.sats === null ? '–' : String(f.sats));
    setText('fix-hdop', f.hdop === null ? '–' : f.hdop.toFixed(2));
    const ageCell = document.getElementById('fix-age');
    ageCell.textContent = age(f.age_s);
    ageCell.className = f.age_s > 30 ? 'stale' : '';
    gs.lastFix.setLatLng([f.lat, f.lon]).addTo(gs.map);
  }
  const a = reply.last_altimeter;
  if (a) setText('altimeter', `${a.metres} m${a.t === null ? '' : ' at ' + clock(a.t)}`);
  setText('packet-age', age(reply.last_packet_age_s));
}

function distance(m) {
  return m < 1000 ? `${m.toFixed(0)} m` : `${(m / 1000).toFixed(m < 100000 ? 2 : 1)} km`;
}

function latLonText(lat, lon) {
  return `${Math.abs(lat).toFixed(5)}° ${lat >= 0 ? 'N' : 'S'} ${Math.abs(lon).toFixed(5)}° ${lon >= 0 ? 'E' : 'W'}`;
}

function applyFlight(reply) {
  const f = reply.flight;
  if (!f) return;
  setText('flight-phase', f.phase);
  setText('flight-rate', f.vertical_rate_mps === null ? '–'
    : `${f.vertical_rate_mps >= 0 ? '+' : '−'}${Math.abs(f.vertical_rate_mps).toFixed(1)} m/s`);
  setText('flight-max', f.max_alt_m === null ? '–' : `${f.max_alt_m.toFixed(0)} m`);
  if (f.burst) {
    setText('flight-burst', `${f.burst.alt_m.toFixed(0)} m at ${clock(f.burst.t).slice(0, 8)}`);
    gs.burst.setLatLng([f.burst.lat, f.burst.lon]).addTo(gs.map);
  } else {
    setText('flight-burst', 'not yet');
  }
  if (f.station) gs.station.setLatLng([f.station.lat, f.station.lon]).addTo(gs.map);
  const v = f.view;
  setText('flight-distance', v ? `${distance(v.ground_distance_m)} (range ${distance(v.range_m)})`
    : f.station ? '–' : 'no --station');
  setText('flight-bearing', v ? `${v.bearing_deg.toFixed(1)}°` : '–');
  setText('flight-elevation', v ? `${v.elevation_deg.toFixed(1)}°` : '–');
  const l = f.landing;
  if (l) {
    setText('flight-landing', `${clock(l.t).slice(0, 8)}, in ${(l.time_to_land_s / 60).toFixed(1)} min`);
    setText('flight-landing-at', `${latLonText(l.lat, l.lon)} ± ${distance(l.radius_m)}`);
    const moved = !gs.map.hasLayer(gs.landing) || !gs.landing.getLatLng().equals([l.lat, l.lon]);
    gs.landing.setLatLng([l.lat, l.lon]).setRadius(l.radius_m).addTo(gs.map);
    gs.landingPoint.setLatLng([l.lat, l.lon]).addTo(gs.map);
    if (moved) follow();
  } else {
    setText('flight-landing', f.phase === 'landed' ? 'landed' : 'during the descent');
    setText('flight-landing-at', '–');
  }
}

// The logs the ground station writes, as they are on disk; a log it does
// not write is shown greyed, with the option that would write it.
function setUpDownloads(config) {
  const missing = [];
  for (const kind of ['csv', 'geojson', 'kml']) {
    const link = document.getElementById(`download-${kind}`);
    if (!config.downloads || !config.downloads[kind]) {
      link.removeAttribute('href');
      link.className = 'muted';
      missing.push(`--${kind}`);
    }
  }
  setText('downloads-note', missing.length ? `(not written: start with ${missing.join(', ')} FILE)` : '');
}

function applyCounts(reply) {
  const c = reply.counts;
  setText('n-gps', c.gps); setText('n-fixes', c.fixes); setText('n-bad', c.bad_checksum);
  setText('n-cut', c.cut); setText('n-alt', c.altimeter); setText('n-unknown', c.unknown);
  setText('n-unknown-bytes', c.unknown_bytes);
  const s = reply.source;
  const what = {reading: 'reading', ended: 'input ended', failed: 'input failed', stopped: 'stopped'}[s.state] || s.state;
  setText('source', `${what}: ${gs.config.source}${s.message ? ' — ' + s.message : ''}`);
}

function applyMinutes(reply) {
  const chart = gs.charts.perMinute;
  chart.data.labels = reply.per_minute.map(([t]) => clock(t).slice(0, 5));
  chart.data.datasets[0].data = reply.per_minute.map(([, gps]) => gps);
  chart.data.datasets[1].data = reply.per_minute.map(([, , alt]) => alt);
  chart.update('none');
}

function applyRecent(reply) {
  const pre = document.getElementById('recent');
  pre.replaceChildren(...reply.recent.map((r) => {
    const line = document.createElement('div');
    line.textContent = `${String(r.seq).padStart(6)}  ${r.line}`;
    if (r.kind === 'unknown') line.className = 'unknown';
    else if (r.line.includes('[')) line.className = 'flagged';
    return line;
  }));
  pre.scrollTop = pre.scrollHeight;
}

function applyAir(reply) {
  const air = reply.air;
  if (!air) {
    // Corvel's console carries the payloads only: a real board gives no
    // RSSI or SNR to show.
    setText('radio-source', 'no air log');
    document.getElementById('radio-chart-box').hidden = true;
    setText('radio-note', 'The receiver\'s console carries no RSSI or SNR: with linksim, give the ground ' +
            'station its air log (--air-log FILE) to see them.');
    return;
  }
  setText('radio-source', 'as the receiver reports it');
  setText('receiver', air.receiver);
  if (!gs.charts.radio) setUpRadioChart();
  if (air.utc_offset_s !== null && air.utc_offset_s !== undefined && gs.airOffset === null) {
    gs.airOffset = air.utc_offset_s;
    gs.charts.radio.options.scales.x.title.text = 'UTC';
  }
  const [rssi, snr] = gs.charts.radio.data.datasets;
  for (const [seq, t, , , received, , rssiDbm, snrDb] of air.points) {
    if (received && rssiDbm !== null) rssi.data.push({x: t, y: rssiDbm});
    if (received && snrDb !== null) snr.data.push({x: t, y: snrDb});
    gs.cursor.air = seq;
  }
  cap(rssi.data, gs.config.max_air_packets);
  cap(snr.data, gs.config.max_air_packets);
  if (air.points.length) gs.charts.radio.update('none');
  const haveLinks = rssi.data.length > 0 || snr.data.length > 0;
  document.getElementById('radio-chart-box').hidden = !haveLinks;
  setText('radio-note', `${air.packets} packets on the air: ${air.received} received, ${air.missed} missed` +
          (haveLinks ? '' : ' (this air log has no RSSI or SNR)') +
          (air.bad_lines ? `; ${air.bad_lines} lines that are no packet` : ''));
  const table = document.getElementById('misses');
  const rows = Object.entries(air.reasons).sort((a, b) => b[1] - a[1]);
  table.replaceChildren(...rows.map(([reason, n]) => {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    const td = document.createElement('td');
    th.textContent = `missed: ${reason}`;
    td.textContent = n;
    tr.append(th, td);
    return tr;
  }));
}

async function poll() {
  let more = false;
  try {
    const c = gs.cursor;
    const response = await fetch(`/api/state?track=${c.track}&altimeter=${c.altimeter}&air=${c.air}`,
                                 {cache: 'no-store'});
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const reply = await response.json();
    if (!gs.config) {
      gs.config = reply.config;
      setUpMap(gs.config);
      setUpCharts();
      setUpDownloads(gs.config);
    }
    applyTrack(reply);
    applyLastFix(reply);
    applyFlight(reply);
    applyCounts(reply);
    applyMinutes(reply);
    applyRecent(reply);
    applyAir(reply);
    more = reply.track.more || reply.altimeter.more || (reply.air !== null && reply.air.more);
    gs.state = reply;
    gs.caughtUp = !more;
    gs.polls += 1;
  } catch (e) {
    setText('source', `no answer from the ground station (${e.message}); trying again`);
    setTimeout(poll, RETRY_MS);
    return;
  }
  setTimeout(poll, more ? 0 : POLL_MS);
}

poll();
