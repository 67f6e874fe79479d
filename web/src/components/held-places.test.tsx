import { fireEvent, render, screen, within } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { makeItem } from '../test-support/fake-shell';
import { ACTIVE_LIST, HISTORY_LIST } from '../texts';
import type { Item } from '../types';
import { ActiveList } from './ActiveList';
import { keepPlaces, type PlacedRow } from './held-places';
import { HistoryList } from './HistoryList';

describe('keepPlaces', () => {
  const row = (id: string, gone = false): PlacedRow<{ id: string }> => ({ item: { id }, gone });
  const ids = (...list: string[]) => list.map((id) => ({ id }));
  // Rows drawn before, the items now, and what is drawn: "-x" is x holding its place.
  it.each<[string, PlacedRow<{ id: string }>[], { id: string }[], string]>([
    ['one leaves from the middle', [row('a'), row('b'), row('c')], ids('a', 'c'), 'a -b c'],
    ['the first leaves', [row('a'), row('b')], ids('b'), '-a b'],
    ['the last leaves', [row('a'), row('b')], ids('a'), 'a -b'],
    ['all leave', [row('a'), row('b')], [], '-a -b'],
    ['one leaves while one comes at the top', [row('a'), row('b'), row('c')], ids('n', 'a', 'c'), 'n a -b c'],
    ['a held place stays while another leaves', [row('a'), row('b', true), row('c')], ids('a'), 'a -b -c'],
    [
      'an item that comes back takes its place again',
      [row('a'), row('b', true), row('c')],
      ids('a', 'b', 'c'),
      'a b c',
    ],
    ['an item that moved up is drawn once', [row('a'), row('b'), row('c')], ids('c', 'a'), 'c a -b'],
  ])('%s', (_, before, items, expected) => {
    const drawn = keepPlaces(before, items).map((r) => (r.gone ? `-${r.item.id}` : r.item.id));
    expect(drawn.join(' ')).toBe(expected);
  });
});

describe('a row that leaves a list under the pointer', () => {
  // Each list's card from y 100 to 400, in a column 400 wide that reaches y 600; happy-dom lays nothing out.
  beforeEach(() => {
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const [top, bottom] = this.tagName === 'SECTION' ? [100, 400] : [0, 600];
      return { x: 0, y: top, left: 0, top, right: 400, bottom, width: 400, height: bottom - top } as DOMRect;
    });
  });
  const pointAt = (x: number, y: number, pointerType = 'mouse') =>
    fireEvent.pointerMove(document, { clientX: x, clientY: y, pointerType });
  const none = () => {};
  const lists = {
    active: {
      draw: (items: Item[]) => <ActiveList items={items} progress={new Map()} onStop={none} />,
      button: ACTIVE_LIST.cancelName,
      status: 'running' as const,
      empty: ACTIVE_LIST.empty,
    },
    history: {
      draw: (items: Item[]) => (
        <HistoryList
          items={items}
          onClearHistory={none}
          onOpenFile={none}
          onOpenFolder={none}
          onRetry={none}
          onRemove={none}
        />
      ),
      button: HISTORY_LIST.remove,
      status: 'done' as const,
      empty: HISTORY_LIST.empty,
    },
  };

  it.each(Object.entries(lists))('%s: keeps its place until the pointer leaves the list', (_, list) => {
    const [a, b, c] = ['First', 'Second', 'Third'].map((title) => makeItem({ title, status: list.status }));
    const { rerender } = render(list.draw([a, b, c]));
    const card = document.querySelector('section')!;
    const named = () =>
      within(card)
        .getAllByRole('button', { name: list.button })
        .map((button) => document.getElementById(button.getAttribute('aria-describedby')!)!.textContent);
    const drawn = () =>
      [...card.querySelectorAll('li')].map((li) => {
        const title = li.querySelector('.summary-title')!.textContent!;
        return li.getAttribute('aria-hidden') === 'true' && li.inert ? `-${title}` : title;
      });

    pointAt(200, 150);
    rerender(list.draw([a, c]));
    expect(drawn()).toEqual(['First', '-Second', 'Third']);
    expect(named()).toEqual(['First', 'Third']);
    const d = makeItem({ title: 'New', status: list.status });
    rerender(list.draw([d, a, c]));
    expect(drawn()).toEqual(['New', 'First', '-Second', 'Third']);

    pointAt(200, 50);
    expect(drawn()).toEqual(['New', 'First', 'Third']);
    // Without the pointer over the list it closes up at once.
    rerender(list.draw([d, c]));
    expect(drawn()).toEqual(['New', 'Third']);
  });

  // Where the pointer rests, and whether a row that leaves keeps its place.
  it.each<[string, () => void, boolean]>([
    ['over the list', () => pointAt(200, 150), true],
    ["below the list in its column, where the list's height moves things", () => pointAt(200, 500), true],
    ['above the list', () => pointAt(200, 50), false],
    ['beside the column', () => pointAt(450, 150), false],
    ["past the column's end", () => pointAt(200, 650), false],
    ['a touch on the list', () => pointAt(200, 150, 'touch'), false],
    [
      'over the list, then out of the window',
      () => {
        pointAt(200, 150);
        fireEvent.mouseOut(document.body, { relatedTarget: null });
      },
      false,
    ],
  ])('pointer %s: held %s', (_, point, held) => {
    const [a, b] = [makeItem({ title: 'First' }), makeItem({ title: 'Second' })];
    const { rerender } = render(lists.history.draw([a, b]));
    point();
    rerender(lists.history.draw([b]));
    expect(document.querySelectorAll('li')).toHaveLength(held ? 2 : 1);
  });

  it('the active list keeps the places of its last rows, the history closes up once it is empty', () => {
    const running = makeItem({ title: 'Running', status: 'running' });
    const active = render(lists.active.draw([running]));
    pointAt(200, 150);
    active.rerender(lists.active.draw([]));
    expect(screen.queryByText(ACTIVE_LIST.empty)).toBeNull();
    expect(document.querySelectorAll('li[aria-hidden="true"]')).toHaveLength(1);
    pointAt(500, 150);
    expect(screen.getByText(ACTIVE_LIST.empty)).toBeTruthy();
    active.unmount();

    const history = render(lists.history.draw([makeItem(), makeItem()]));
    pointAt(200, 150);
    history.rerender(lists.history.draw([]));
    expect(screen.getByText(HISTORY_LIST.empty)).toBeTruthy();
    expect(document.querySelectorAll('li')).toHaveLength(0);
  });

  it('a search under the pointer still hides the rows it does not find', () => {
    const items = [makeItem({ title: 'Kayak' }), makeItem({ title: 'Bread' })];
    render(lists.history.draw(items));
    pointAt(200, 150);
    fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'kayak' } });
    expect([...document.querySelectorAll('li')].map((li) => li.textContent?.includes('Kayak'))).toEqual([true]);
  });
});

describe('row buttons', () => {
  it('name the item they act on by its title, in both lists', () => {
    const running = makeItem({ status: 'running', title: 'Running one' });
    const live = makeItem({ status: 'running', kind: 'live', quality: 'live', title: 'Live one' });
    const done = makeItem({ status: 'done', title: 'Done one', file_path: '/d/a.mp4' });
    const untitled = makeItem({ status: 'failed', title: '', source_url: 'https://example.org/v/2' });
    const none = () => {};
    render(
      <>
        <ActiveList items={[running, live]} progress={new Map()} onStop={none} />
        <HistoryList
          items={[done, untitled]}
          onClearHistory={none}
          onOpenFile={none}
          onOpenFolder={none}
          onRetry={none}
          onRemove={none}
        />
      </>,
    );
    const described = (name: string) =>
      screen.getAllByRole('button', { name }).map((b) => {
        const by = b.getAttribute('aria-describedby');
        return by && document.getElementById(by)?.textContent;
      });
    expect(described(ACTIVE_LIST.cancelName)).toEqual(['Running one']);
    expect(described(ACTIVE_LIST.stopName)).toEqual(['Live one']);
    expect(described(HISTORY_LIST.remove)).toEqual(['Done one', 'https://example.org/v/2']);
    expect(
      screen.getByRole('button', { name: HISTORY_LIST.retry, description: 'https://example.org/v/2' }),
    ).toBeTruthy();
    for (const name of [HISTORY_LIST.play, HISTORY_LIST.folder, HISTORY_LIST.again])
      expect(screen.getByRole('button', { name, description: 'Done one' })).toBeTruthy();
  });
});
