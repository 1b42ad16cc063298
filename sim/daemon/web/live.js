// SPDX-License-Identifier: MIT
// The live view's loop: /changes.json every quarter second says what moved,
// and only that is fetched again; the frame follows as fast as it comes, at
// most ten a second (or on a change only, with "moving frames" off).
// Nothing here writes to the daemon: every request is a GET.
'use strict';

const kPollMs = 250;
const kFrameMs = 100;
const kTraceLines = 1000;

const shown = { changes: null, blocks: null, trace: 0, faults: null, frameChanges: null };
let frameUrl = null;
let frameWanted = true;

function $(id) { return document.getElementById(id); }

function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
}

async function getJson(path) {
    const r = await fetch(path, { cache: 'no-store' });
    if (!r.ok) throw new Error(path + ': ' + r.status);
    return r.json();
}

function pairs(object) {
    return Object.entries(object).map(([k, v]) => k + '=' + v).join(' ');
}

function renderState(state) {
    const root = $('state');
    const next = document.createDocumentFragment();
    for (const family of state.families) {
        next.appendChild(element('h3', '', family.family));
        const table = element('table');
        table.dataset.family = family.family;
        for (const s of family.states) {
            const rows = s.set.length ? s.set : [{ keys: null, values: s.defaults }];
            for (const row of rows) {
                const tr = element('tr', row.keys ? 'set' : 'default');
                tr.dataset.state = s.state;
                const name = element('td', 'name', s.state);
                if (row.keys && Object.keys(row.keys).length)
                    name.appendChild(element('span', 'keys', ' ' + pairs(row.keys)));
                tr.appendChild(name);
                tr.appendChild(element('td', 'values', pairs(row.values) + (row.keys ? '' : ' (default)')));
                table.appendChild(tr);
            }
        }
        next.appendChild(table);
    }
    root.replaceChildren(next);
    document.body.dataset.changes = state.changes;
}

async function loadState() {
    const state = await getJson('/state.json');
    shown.changes = state.changes;
    renderState(state);
}

async function loadTrace() {
    const t = await getJson('/trace.json?after=' + shown.trace);
    const list = $('trace-lines');
    const box = $('trace');
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    for (const line of t.lines) {
        const li = element('li', '', line.text);
        if (line.text.includes('[fault]') || line.text.includes('"fault":true')) li.className = 'fault';
        else if (line.text.includes('[refused') || line.text.includes('"refused"')) li.className = 'refused';
        li.value = line.n;
        list.appendChild(li);
    }
    while (list.childElementCount > kTraceLines) list.firstElementChild.remove();
    shown.trace = t.last;
    $('trace-count').textContent = t.last ? '(' + t.last + ' lines)' : '';
    if (atEnd) box.scrollTop = box.scrollHeight;
}

async function loadFaults() {
    const f = await getJson('/faults');
    const list = $('faults');
    list.replaceChildren();
    if (!f.enabled) list.appendChild(element('li', 'none', 'fault injection is off (--no-faults)'));
    else if (!f.rules.length) list.appendChild(element('li', 'none', 'none'));
    for (const rule of f.rules) list.appendChild(element('li', '', rule));
}

async function loadFrame() {
    const r = await fetch('/frame.png' + ($('overlay').checked ? '?overlay=1' : ''), { cache: 'no-store' });
    if (!r.ok) throw new Error('/frame.png: ' + r.status);
    const changes = r.headers.get('X-Dispsim-Changes');
    const url = URL.createObjectURL(await r.blob());
    const img = $('frame');
    img.src = url;
    await img.decode().catch(() => {});
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = url;
    img.dataset.changes = changes;
    img.dataset.frame = r.headers.get('X-Dispsim-Frame');
    shown.frameChanges = changes;
}

function setStatus(text, down) {
    const s = $('status');
    s.textContent = text;
    s.className = down ? 'down' : '';
}

async function poll() {
    try {
        const c = await getJson('/changes.json');
        const work = [];
        if (c.changes !== shown.changes || c.blocks !== shown.blocks) {
            shown.blocks = c.blocks;
            work.push(loadState());
            frameWanted = true;
        }
        if (c.trace !== shown.trace) work.push(loadTrace());
        if (c.faults !== shown.faults) {
            shown.faults = c.faults;
            work.push(loadFaults());
        }
        await Promise.all(work);
        $('counters').textContent = 'changes ' + c.changes + ', frame ' + c.frame + ', trace ' + c.trace;
        setStatus('live', false);
    } catch (e) {
        setStatus('not answering (' + e.message + ')', true);
    }
    setTimeout(poll, kPollMs);
}

async function frames() {
    const started = performance.now();
    if (frameWanted || $('moving').checked) {
        frameWanted = false;
        try {
            await loadFrame();
        } catch (e) {
            frameWanted = true;
        }
    }
    setTimeout(frames, Math.max(0, kFrameMs - (performance.now() - started)));
}

$('overlay').addEventListener('change', () => { frameWanted = true; });
poll();
frames();
