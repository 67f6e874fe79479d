import { act, fireEvent, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { makeItem, makeProgress } from '../test-support/fake-shell';
import { flush, renderApp } from '../test-support/render-app';
import { FINISHED, HEADER } from '../texts';
import type { Item } from '../types';

describe('the live region', () => {
  it('says each final state once as it comes, nothing of the listed items, and nothing twice when it moves', async () => {
    const listed = makeItem({ title: 'Listed one' });
    const running = makeItem({ status: 'running', title: 'Kayak' });
    const failing = makeItem({ status: 'running', title: 'Canoe' });
    const queued = makeItem({ status: 'queued', title: '', source_url: 'https://youtu.be/q' });
    const { shell } = await renderApp({ items: [listed, running, failing, queued] });
    const event = async (item: Item, progress = null as ReturnType<typeof makeProgress> | null) => {
      act(() => shell.emit({ event: 'download-progress', payload: { item, progress } }));
      await flush();
    };
    const regions = () => [...document.querySelectorAll('[aria-live="polite"]')];
    const said = () => regions().flatMap((r) => [...r.querySelectorAll('p')].map((p) => p.textContent));
    expect(regions()).toHaveLength(1);
    expect(said()).toEqual([]);

    await event(running, makeProgress());
    await event(listed);
    await event({ ...running, status: 'done' });
    await event({ ...running, status: 'done', updated_at: running.updated_at - 1 });
    await event({ ...failing, status: 'failed', error: 'download failed: HTTP 403' });
    await event({ ...queued, status: 'canceled' });
    expect(said()).toEqual([
      FINISHED.done('Kayak'),
      FINISHED.failed('Canoe', 'download failed: HTTP 403'),
      FINISHED.canceled('https://youtu.be/q'),
    ]);
    expect(said()[0]).toBe('Finished: Kayak');

    // With the settings dialog open the region is inside it, and says only what comes from then on.
    fireEvent.click(screen.getByRole('button', { name: HEADER.settings }));
    await flush();
    expect(regions()).toHaveLength(1);
    expect(screen.getByRole('dialog').contains(regions()[0])).toBe(true);
    expect(said()).toEqual([]);
    // A retried item that finishes again has a new final state.
    await event({ ...failing, status: 'queued', error: null });
    await event({ ...failing, status: 'done' });
    expect(said()).toEqual([FINISHED.done('Canoe')]);
  });
});
