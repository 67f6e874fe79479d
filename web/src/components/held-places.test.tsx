import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { makeItem } from '../test-support/fake-shell';
import { ACTIVE_LIST, HISTORY_LIST } from '../texts';
import type { JSX } from 'preact';
import type { Item } from '../types';
import { ActiveList } from './ActiveList';
import { keepPlaces, REST_MS, type PlacedRow } from './held-places';
import { HistoryList } from './HistoryList';

const none = () => {};
const drawActive = (items: Item[]) => <ActiveList items={items} progress={new Map()} onStop={none} />;
const drawHistory = (items: Item[]) => (
  <HistoryList
    items={items}
    onClearHistory={none}
    onOpenFile={none}
    onOpenFolder={none}
    onRetry={none}
    onRemove={none}
  />
);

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
    ['the top ones leave while one comes', [row('a'), row('b'), row('c')], ids('n', 'c'), 'n -a -b c'],
    ['one comes where a place is held', [row('a'), row('b'), row('c')], ids('a', 'n', 'c'), 'a n -b c'],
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
  const lists = {
    active: {
      draw: drawActive,
      button: ACTIVE_LIST.cancelName,
      status: 'running' as const,
      empty: ACTIVE_LIST.empty,
    },
    history: {
      draw: drawHistory,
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

  it.each(Object.entries(lists))('%s: shows its empty text at once when its last row leaves', (_, list) => {
    const { rerender } = render(list.draw([makeItem({ status: list.status })]));
    pointAt(200, 150);
    rerender(list.draw([]));
    expect(screen.getByText(list.empty)).toBeTruthy();
    expect(document.querySelectorAll('li')).toHaveLength(0);
  });

  it.each(Object.entries(lists))(
    '%s: lets its places go once the pointer has rested a while, and holds again after a move',
    (_, list) => {
      vi.useFakeTimers();
      try {
        const items = ['A', 'B', 'C', 'D', 'E'].map((title) => makeItem({ title, status: list.status }));
        const { rerender } = render(list.draw(items));
        const places = () => document.querySelectorAll('li').length;
        pointAt(200, 150);
        // A row leaves a while after the pointer came to rest: its place is held for the whole while.
        act(() => void vi.advanceTimersByTime(REST_MS - 100));
        rerender(list.draw(items.slice(1)));
        expect(places()).toBe(5);
        act(() => void vi.advanceTimersByTime(REST_MS - 1));
        expect(places()).toBe(5);
        act(() => void vi.advanceTimersByTime(1));
        expect(places()).toBe(4);
        // The pointer still rests there: the next row that leaves closes up at once.
        rerender(list.draw(items.slice(2)));
        expect(places()).toBe(3);
        // The view's own move to where the pointer already was is no move of the user's.
        pointAt(200, 150);
        rerender(list.draw(items.slice(3)));
        expect(places()).toBe(2);
        pointAt(210, 160);
        rerender(list.draw(items.slice(4)));
        expect(places()).toBe(2);
      } finally {
        vi.useRealTimers();
      }
    },
  );

  it.each(Object.entries(lists))('%s: a row that leaves by a key holds no place', (_, list) => {
    const items = ['A', 'B', 'C'].map((title) => makeItem({ title, status: list.status }));
    const { rerender } = render(list.draw(items));
    pointAt(200, 150);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Enter' });
    rerender(list.draw([items[0], items[2]]));
    expect(document.querySelectorAll('li')).toHaveLength(2);
  });

  it('a search under the pointer still hides the rows it does not find', () => {
    const items = [makeItem({ title: 'Kayak' }), makeItem({ title: 'Bread' })];
    render(lists.history.draw(items));
    pointAt(200, 150);
    fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'kayak' } });
    expect([...document.querySelectorAll('li')].map((li) => li.textContent?.includes('Kayak'))).toEqual([true]);
  });
});

describe('the keyboard focus when what held it goes', () => {
  const [history, active] = [drawHistory, drawActive];
  const titled = (status: Item['status'], ...titles: string[]) => titles.map((title) => makeItem({ title, status }));
  // What has the focus: a button by its name and the title of its row, or a heading's text.
  const focused = () => {
    const el = document.activeElement as HTMLElement;
    if (el.tagName === 'H2') return el.textContent;
    const by = el.getAttribute('aria-describedby');
    return `${el.getAttribute('aria-label') ?? el.textContent} ${by && document.getElementById(by)?.textContent}`;
  };
  // The list, its items before and after, the button focused (its name, in row A unless told), what holds
  // the focus then.
  it.each<[string, (items: Item[]) => JSX.Element, Item[], (items: Item[]) => Item[], string, string]>([
    [
      'Remove of a row: the same button of the row that took its place',
      history,
      titled('done', 'A', 'B', 'C'),
      ([, b, c]) => [b, c],
      HISTORY_LIST.remove,
      `${HISTORY_LIST.remove} B`,
    ],
    [
      'Remove of the last row: the same button of the row above',
      history,
      titled('done', 'A', 'B'),
      ([a]) => [a],
      `${HISTORY_LIST.remove} in row B`,
      `${HISTORY_LIST.remove} A`,
    ],
    [
      'Retry of a failed row, which leaves for the active list',
      history,
      titled('failed', 'A', 'B'),
      ([, b]) => [b],
      HISTORY_LIST.retry,
      `${HISTORY_LIST.retry} B`,
    ],
    ['Remove of the only row: the heading', history, titled('done', 'A'), () => [], HISTORY_LIST.remove, 'History (0)'],
    [
      'Cancel of a row',
      active,
      titled('running', 'A', 'B'),
      ([, b]) => [b],
      ACTIVE_LIST.cancelName,
      `${ACTIVE_LIST.cancelName} B`,
    ],
    [
      'Cancel of the only row: the heading',
      active,
      titled('running', 'A'),
      () => [],
      ACTIVE_LIST.cancelName,
      'Active (0)',
    ],
    ['Clear History: the heading', history, titled('done', 'A', 'B'), () => [], HISTORY_LIST.clear, 'History (0)'],
  ])('%s', (_, draw, before, after, button, expected) => {
    const { rerender } = render(draw(before));
    const [name, row = 'A'] = button.split(' in row ');
    const named = screen.getAllByRole('button', { name });
    const inRow = named.find(
      (b) => document.getElementById(b.getAttribute('aria-describedby') ?? '')?.textContent === row,
    );
    (inRow ?? named[0]).focus();
    rerender(draw(after(before)));
    expect(focused()).toBe(expected);
  });

  it('a row that leaves under the resting pointer: the same button of the next row drawn', () => {
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(
      () => ({ x: 0, y: 0, left: 0, top: 0, right: 400, bottom: 600, width: 400, height: 600 }) as DOMRect,
    );
    const items = titled('done', 'A', 'B', 'C');
    const { rerender } = render(history(items));
    fireEvent.pointerMove(document, { clientX: 200, clientY: 150, pointerType: 'mouse' });
    screen.getAllByRole('button', { name: HISTORY_LIST.remove })[0].focus();
    rerender(history(items.slice(1)));
    expect(document.querySelectorAll('li')).toHaveLength(3);
    expect(focused()).toBe(`${HISTORY_LIST.remove} B`);
  });

  it('focus the user moved elsewhere stays there', () => {
    const items = titled('done', 'A', 'B');
    const { rerender } = render(
      <>
        <input aria-label="elsewhere" />
        {history(items)}
      </>,
    );
    screen.getAllByRole('button', { name: HISTORY_LIST.remove })[0].focus();
    screen.getByLabelText('elsewhere').focus();
    rerender(
      <>
        <input aria-label="elsewhere" />
        {history(items.slice(1))}
      </>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText('elsewhere'));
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
