import { act, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeItem } from '../test-support/fake-shell';
import { HISTORY_LIST } from '../texts';
import { HistoryList, ROWS_AT_ONCE } from './HistoryList';

describe('a long history', () => {
  afterEach(() => void vi.unstubAllGlobals());

  it('draws its rows a part at a time as the end of the drawn ones comes near, the newest first', () => {
    // The end of the drawn rows, as the page's observer sees it.
    const observed: { callback: IntersectionObserverCallback; target: Element | null }[] = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        entry: { callback: IntersectionObserverCallback; target: Element | null };
        constructor(callback: IntersectionObserverCallback) {
          this.entry = { callback, target: null };
          observed.push(this.entry);
        }
        observe(target: Element) {
          this.entry.target = target;
        }
        disconnect() {
          this.entry.target = null;
        }
      },
    );
    const comesNear = () =>
      act(() => {
        const watching = observed.filter((o) => o.target !== null);
        expect(watching).toHaveLength(1);
        const { callback, target } = watching[0];
        callback([{ isIntersecting: true, target } as IntersectionObserverEntry], {} as IntersectionObserver);
      });
    const items = Array.from({ length: 2 * ROWS_AT_ONCE + 5 }, (_, n) => makeItem({ title: `Row ${n}` })).reverse();
    const on = {
      onOpenFile: vi.fn(),
      onOpenFolder: vi.fn(),
      onRetry: vi.fn(),
      onRemove: vi.fn(),
      onClearHistory: vi.fn(),
    };
    const view = render(<HistoryList items={items} {...on} />);
    const rows = () => [...document.querySelectorAll('.history-rows > li.row')];
    expect(screen.getByRole('heading').textContent).toBe(HISTORY_LIST.heading(items.length));
    expect(rows()).toHaveLength(ROWS_AT_ONCE);

    const joined = makeItem({ title: 'Just finished' });
    view.rerender(<HistoryList items={[joined, ...items]} {...on} />);
    expect(rows()).toHaveLength(ROWS_AT_ONCE);
    expect(rows()[0].textContent).toContain('Just finished');

    comesNear();
    expect(rows()).toHaveLength(2 * ROWS_AT_ONCE);
    comesNear();
    expect(rows()).toHaveLength(items.length + 1);
    expect(rows().at(-1)!.textContent).toContain(items.at(-1)!.title);
    expect(document.querySelector('.history-end')).toBeNull();
    expect(observed.filter((o) => o.target !== null)).toHaveLength(0);
  });
});
