import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../bridge';
import { createFakeShell, settle } from '../test-support/fake-shell';
import { UPDATE } from '../texts';
import { createToasts } from '../toasts';
import type { UpdateOffer } from '../types';
import { createUpdateFlow } from './update';

const OFFER: UpdateOffer = { rid: 9, version: '1.2.0', current_version: '1.1.0', date: null, notes: null };

function setUp() {
  const shell = createFakeShell();
  const toasts = createToasts();
  const bridge = createBridge(shell.handler);
  let active = false;
  const run = createUpdateFlow(bridge, toasts);
  const flow = run(() => active);
  const texts = () => toasts.list().map((t) => `${t.kind}: ${t.text}`);
  return { shell, toasts, texts, flow, run, setActive: (a: boolean) => void (active = a) };
}

describe('update flow', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('asks with a 15 s limit and ends quietly when there is no newer version', async () => {
    const { shell, texts, flow } = setUp();
    await settle();
    expect(shell.sent('updater.check')).toEqual([{ timeout_ms: 15000 }]);
    shell.take('updater.check').ok(null);
    await flow;
    expect(shell.log.map((l) => l.cmd)).toEqual(['updater.check']);
    expect(texts()).toEqual([]);
  });

  it('writes a failed check to the console only', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { shell, texts, flow } = setUp();
    await settle();
    shell.take('updater.check').err('Could not reach the update server');
    await flow;
    expect(warn).toHaveBeenCalledWith(UPDATE.checkFailed, 'Could not reach the update server');
    expect(texts()).toEqual([]);
    expect(shell.log).toHaveLength(1);
  });

  it('writes nothing when this copy does not update itself, as expected of it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    warn.mockClear();
    const { shell, texts, flow } = setUp();
    await settle();
    shell.take('updater.check').err('this copy does not update itself, only the AppImage does (not an AppImage)');
    await flow;
    expect(warn).not.toHaveBeenCalled();
    expect(texts()).toEqual([]);
  });

  it('asks Yes or No and stops without a toast on No', async () => {
    const { shell, texts, flow } = setUp();
    await settle();
    shell.take('updater.check').ok(OFFER);
    await settle();
    expect(shell.sent('dialog.message')).toEqual([
      {
        message: UPDATE.question('1.2.0', '1.1.0'),
        title: UPDATE.title,
        kind: 'info',
        buttons: 'yes_no',
      },
    ]);
    shell.take('dialog.message').ok(false);
    await flow;
    expect(texts()).toEqual([]);
    expect(shell.log.map((l) => l.cmd)).toEqual(['updater.check', 'dialog.message']);
  });

  it('downloads with a loading toast, installs and restarts', async () => {
    const { shell, texts, flow } = setUp();
    await settle();
    shell.take('updater.check').ok(OFFER);
    await settle();
    shell.take('dialog.message').ok(true);
    await settle();
    expect(texts()).toEqual([`loading: ${UPDATE.downloading('1.2.0')}`]);
    vi.advanceTimersByTime(60_000);
    expect(texts()).toEqual([`loading: ${UPDATE.downloading('1.2.0')}`]);
    expect(shell.sent('updater.download')).toEqual([{ rid: 9 }]);
    shell.take('updater.download').ok(null);
    await settle();
    expect(shell.sent('updater.install')).toEqual([{ rid: 9 }]);
    shell.take('updater.install').ok(null);
    await settle();
    shell.take('process.restart').ok(null);
    await flow;
  });

  it('refuses to install when an item became active while it downloaded', async () => {
    const { shell, texts, flow, setActive } = setUp();
    await settle();
    shell.take('updater.check').ok(OFFER);
    await settle();
    shell.take('dialog.message').ok(true);
    await settle();
    setActive(true);
    shell.take('updater.download').ok(null);
    await flow;
    expect(texts()).toEqual([`error: ${UPDATE.busy}`]);
    expect(shell.sent('updater.install')).toEqual([]);
    vi.advanceTimersByTime(4000);
    expect(texts()).toEqual([]);
  });

  it('shows a failed message box as a new toast', async () => {
    const { shell, texts, flow } = setUp();
    await settle();
    shell.take('updater.check').ok(OFFER);
    await settle();
    shell.take('dialog.message').err('no display');
    await flow;
    expect(texts()).toEqual([`error: ${UPDATE.failed('no display')}`]);
  });

  it.each(['updater.download', 'updater.install', 'process.restart'] as const)(
    'replaces the loading toast when %s fails',
    async (failing) => {
      const { shell, texts, flow } = setUp();
      await settle();
      shell.take('updater.check').ok(OFFER);
      await settle();
      shell.take('dialog.message').ok(true);
      for (const cmd of ['updater.download', 'updater.install', 'process.restart'] as const) {
        await settle();
        if (cmd === failing) {
          shell.take(cmd).err('signature mismatch');
          break;
        }
        shell.take(cmd).ok(null);
      }
      await flow;
      expect(texts()).toEqual([`error: ${UPDATE.failed('signature mismatch')}`]);
    },
  );

  it('runs once per page load', async () => {
    const { shell, run, flow } = setUp();
    await settle();
    shell.take('updater.check').ok(null);
    await flow;
    await run(() => false);
    expect(shell.sent('updater.check')).toHaveLength(1);
  });
});
