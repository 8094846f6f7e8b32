// What the real app costs while a meeting records: the app signed in against the fake cloud, a
// private PulseAudio playing speech into the virtual microphone, a recording with its live
// transcript and the meeting overlay shown, then FENLO_BENCH_MEETING_SECONDS (60) of recording.
// Figures of the app and every process it started (web, network), read from /proc: CPU time
// over that time as a share of one core, and the resident (RSS) and proportional (PSS) memory
// at its end, summed and by kind. The anchor is the bare WebKitGTK window the start-up and idle
// benchmarks use, started on the same display. The figures go to FENLO_BENCH_OUT as the
// benchmark library's JSON, for `scripts/bench`; nothing is asserted of them.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  freshHome, invoke, removeHomes, signInFromStart, sleep, speech, startPulse, startRealApp, waitFor, xEnvironment,
  type Pulse, type RealApp,
} from '../realapp/harness';

const seconds = Number(process.env.FENLO_BENCH_MEETING_SECONDS ?? '60');
const out = process.env.FENLO_BENCH_OUT ?? '';
const bareBinary = process.env.FENLO_BARE_WINDOW_BIN ?? '';
const clockTicks = 100; // USER_HZ on Linux

let app: RealApp | null = null;
let pulse: Pulse | null = null;
afterAll(async () => {
  await app?.end();
  await pulse?.stop();
  removeHomes();
});

interface Proc {
  pid: number;
  parent: number;
  name: string;
  ticks: number;
}

function readProc(pid: number): Proc | null {
  try {
    const line = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const close = line.lastIndexOf(')');
    const fields = line.slice(close + 2).split(' ');
    return { pid, parent: Number(fields[1]), name: line.slice(line.indexOf('(') + 1, close), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

/** `root` and all its descendants, by parent links. */
function tree(root: number): Map<number, Proc> {
  const all = readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map((e) => readProc(Number(e))).filter((p): p is Proc => p !== null);
  const members = new Map<number, Proc>();
  for (const p of all) if (p.pid === root) members.set(p.pid, p);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!members.has(p.pid) && members.has(p.parent)) (members.set(p.pid, p), (grew = true));
    }
  }
  return members;
}

function kindOf(p: Proc, root: number): string {
  if (p.pid === root) return 'app';
  if (p.name.startsWith('WebKitWebProces')) return 'web';
  if (p.name.startsWith('WebKitNetworkPr')) return 'network';
  return p.name.replace(/[^A-Za-z0-9]/g, '_');
}

/** Rss and Pss of a process in MB. */
function memoryMb(pid: number): { rss: number; pss: number } {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
    const kb = (key: string) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { rss: kb('Rss') / 1024, pss: kb('Pss') / 1024 };
  } catch {
    return { rss: 0, pss: 0 };
  }
}

/** Memory of the tree of `root` now, summed and by kind ("rss_web_mb", "n_web", ...). */
function memoryOf(root: number, prefix = ''): Record<string, number> {
  const figures: Record<string, number> = { [`${prefix}rss_mb`]: 0, [`${prefix}pss_mb`]: 0 };
  for (const p of tree(root).values()) {
    const kind = kindOf(p, root);
    const { rss, pss } = memoryMb(p.pid);
    figures[`${prefix}rss_mb`] += rss;
    figures[`${prefix}pss_mb`] += pss;
    figures[`${prefix}rss_${kind}_mb`] = (figures[`${prefix}rss_${kind}_mb`] ?? 0) + rss;
    figures[`${prefix}pss_${kind}_mb`] = (figures[`${prefix}pss_${kind}_mb`] ?? 0) + pss;
    figures[`${prefix}n_${kind}`] = (figures[`${prefix}n_${kind}`] ?? 0) + 1;
  }
  return figures;
}

/** The bare WebKitGTK window's memory once its page has loaded and settled. */
async function bareWindow(): Promise<Record<string, number>> {
  if (!bareBinary) return {};
  const profile = mkdtempSync(path.join(tmpdir(), 'fenlo-bench-bare-'));
  const bare = spawn(bareBinary, ['--bare-window', profile], { env: xEnvironment(), stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    let text = '';
    bare.stdout!.on('data', (d: Buffer) => (text += d.toString('utf8')));
    await waitFor('the bare window page', () => (text.includes('bare: page ready') ? true : undefined), 60_000);
    await sleep(5_000);
    return memoryOf(bare.pid!, 'bare_');
  } finally {
    bare.kill('SIGTERM');
    await new Promise((r) => bare.once('exit', r));
    rmSync(profile, { recursive: true, force: true });
  }
}

describe('the app while a meeting records', () => {
  it('is measured over the recording beside the bare window', { timeout: seconds * 1000 + 300_000 }, async () => {
    const dir = freshHome({ onboarding_completed: true });
    pulse = await startPulse(dir);
    app = await startRealApp(dir);
    await signInFromStart(app);
    await app.browser.setTimeout({ script: 120_000 });
    const root = await waitFor('the app process', () => {
      const found = readdirSync('/proc').filter((e) => /^\d+$/.test(e)).find((e) => {
        try {
          return readFileSync(`/proc/${e}/environ`, 'latin1').includes(`XDG_RUNTIME_DIR=${path.join(dir, 'run')}`) &&
            readProc(Number(e))?.name === 'fenlo';
        } catch {
          return false;
        }
      });
      return found ? Number(found) : undefined;
    });

    const token = (await app.browser.execute(() => localStorage.getItem('fenlo-token'))) ?? '';
    const started = await invoke<{ session_id: string }>(app, 'start_meeting_recording', {
      token, folderPrefix: 'bench-folder', apiVersion: '0.8.25', language: 'en', secondaryLanguages: [], title: 'Bench meeting',
    });
    expect(started.session_id).toBeTruthy();
    await invoke(app, 'show_meeting_overlay', {});
    void pulse.playIntoMicrophone(speech(dir, 'We agreed to ship the release next week, and Bo writes the notes.'));
    await sleep(5_000); // the live session comes up and the overlay draws

    const before = tree(root);
    const startedAt = Date.now();
    await sleep(seconds * 1000);
    const elapsed = (Date.now() - startedAt) / 1000;
    const after = tree(root);
    const counters: Record<string, number> = { ...memoryOf(root) };
    let ticks = 0;
    for (const p of after.values()) {
      const spent = p.ticks - (before.get(p.pid)?.ticks ?? 0);
      ticks += spent;
      const key = `cpu_percent_${kindOf(p, root)}`;
      counters[key] = (counters[key] ?? 0) + (100 * spent) / clockTicks / elapsed;
    }
    counters.cpu_percent = (100 * ticks) / clockTicks / elapsed;
    counters.seconds = elapsed;
    expect(await invoke<boolean>(app, 'is_meeting_recording', {})).toBe(true);
    await invoke(app, 'stop_meeting_recording', { sessionId: started.session_id });
    await app.end();
    app = null;
    Object.assign(counters, await bareWindow());

    if (out) {
      const result = { benchmarks: [{ name: 'BM_MeetingApp', run_name: 'BM_MeetingApp', run_type: 'iteration', ...counters }] };
      writeFileSync(out, JSON.stringify(result, null, 2));
    }
    console.log(JSON.stringify(counters));
  });
});
