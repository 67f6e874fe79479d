import { act, fireEvent, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import indexHtml from '../../index.html?raw';
import { makeItem } from '../test-support/fake-shell';
import { flush, INFO, renderApp, SETTINGS, showPreview } from '../test-support/render-app';

type Check = [string, () => unknown];

/** Runs every lookup and reports all that failed at once: a check fails when it throws or gives nothing. */
function expectAll(checks: Check[]) {
  const missing = checks.flatMap(([what, find]) => {
    try {
      return find() ? [] : [what];
    } catch {
      return [what];
    }
  });
  expect(missing).toEqual([]);
}

const button = (name: string) => () => screen.getByRole('button', { name });
const text = (t: string) => () => screen.getByText(t);
const titled = (t: string) => () => screen.getByTitle(t);
const group = (name: string) => () => screen.getByRole('group', { name });

describe('texts and accessible names', () => {
  it('of the header, the link bar, the empty card and the lists', async () => {
    const running = makeItem({ status: 'running', title: 'Running one' });
    const live = makeItem({ status: 'running', kind: 'live', quality: 'live', title: 'Live one', platform: 'twitch' });
    const done = makeItem({ status: 'done', title: 'Done one', file_path: '/d/done.mp4', size_bytes: 2048 });
    const failed = makeItem({ status: 'failed', title: 'Failed one', error: 'download failed: HTTP 404' });
    const canceled = makeItem({ status: 'canceled', title: 'Canceled one' });
    await renderApp({ items: [running, live, done, failed, canceled] });
    const chip = (label: string) => () => screen.getByText(label).textContent;
    expectAll([
      ['title', () => screen.getByRole('heading', { name: 'ZUV Desktop' })],
      ['version', text('v1.1.0')],
      ['active chip', () => chip('Active:')() === 'Active:2'],
      ['history chip', () => chip('History:')() === 'History:3'],
      ['folder button', () => screen.getByTitle('Open the download folder').textContent === 'Folder'],
      ['settings button', button('Application Settings')],
      ['settings tooltip', titled('Application Settings')],
      ['link label', () => screen.getByLabelText('Paste video or livestream URL')],
      ['placeholder', () => screen.getByPlaceholderText('https://…')],
      [
        'no corrections',
        () => {
          const field = screen.getByPlaceholderText('https://…');
          return (
            ['autocapitalize', 'autocorrect', 'spellcheck'].map((a) => field.getAttribute(a)).join() === 'off,off,false'
          );
        },
      ],
      ['paste button', () => screen.getByTitle('Paste from clipboard').textContent === 'Paste'],
      ['fetch button', button('FETCH INFO')],
      ['supported label', text('Supported:')],
      [
        'supported chips in order',
        () =>
          [...document.querySelectorAll('.supported-chip')].map((c) => c.lastChild!.textContent).join(',') ===
          'YouTube,TikTok,Douyin,Instagram,Twitter / X,RedNote,Bilibili,Facebook,Twitch,Pinterest',
      ],
      ['empty heading', () => screen.getByRole('heading', { name: 'Ready for a link' })],
      [
        'empty text',
        text(
          'Paste the link of a video or a livestream, then choose what to save. A livestream is recorded until you stop it.',
        ),
      ],
      ['active heading', () => screen.getByRole('heading', { name: 'Active (2)' })],
      ['cancel button', () => screen.getByRole('button', { name: 'Cancel download' }).title === 'Cancel download'],
      ['stop button', () => screen.getByRole('button', { name: 'Stop recording' }).title === 'Stop recording'],
      ['history heading', () => screen.getByRole('heading', { name: 'History (3)' })],
      ['clear history', button('Clear History')],
      ['search', () => screen.getByRole('searchbox', { name: 'Search the history' })],
      ['search placeholder', () => screen.getByPlaceholderText('Search')],
      ['status badges', () => ['DONE', 'FAILED', 'CANCELLED'].every((t) => screen.getByText(t))],
      ['play', () => screen.getByTitle('Open the file').textContent === 'Play'],
      ['show in folder', () => screen.getByTitle('Show in folder').textContent === 'Folder'],
      ['again', () => screen.getByTitle('Download again').textContent === 'Again'],
      ['retry', () => screen.getAllByTitle('Try again').every((b) => b.textContent === 'Retry')],
      ['remove', () => screen.getAllByRole('button', { name: 'Remove from history' }).length === 3],
      ['no empty boxes', () => !screen.queryByText('Nothing is running.')],
    ]);
  });

  it('of the empty lists, the probe states and the probe alert', async () => {
    const { shell } = await renderApp();
    expectAll([
      ['nothing running', text('Nothing is running.')],
      ['empty history', text('Finished downloads and recordings appear here.')],
      ['no clear button', () => !screen.queryByRole('button', { name: 'Clear History' })],
      ['no search', () => !screen.queryByRole('searchbox')],
      [
        'fetch disabled while empty',
        () => (screen.getByRole('button', { name: 'FETCH INFO' }) as HTMLButtonElement).disabled,
      ],
      ['no clear input while empty', () => !screen.queryByRole('button', { name: 'Clear input' })],
    ]);
    const input = screen.getByPlaceholderText('https://…') as HTMLInputElement;
    fireEvent.input(input, { target: { value: 'ftp://x' } });
    await flush();
    expectAll([
      ['clear input', () => screen.getByRole('button', { name: 'Clear input' }).title === 'Clear input'],
      [
        'platform badge of an unknown link',
        () => document.querySelector('.url-label-row')!.textContent!.includes('Web Video'),
      ],
    ]);
    // Enter in the field submits its form (implicit submission, which the end-to-end pass presses in a
    // browser): the form's submit button is FETCH INFO.
    const form = input.form!;
    expect(
      [...form.elements].filter((e) => (e as HTMLButtonElement).type === 'submit').map((e) => e.textContent),
    ).toEqual(['FETCH INFO']);
    fireEvent.submit(form);
    await flush();
    expectAll([
      ['probing button', button('PROBING...')],
      ['probing heading', () => screen.getByRole('heading', { name: 'Looking at the link…' })],
      ['input disabled', () => input.disabled],
      ['paste disabled', () => (screen.getByTitle('Paste from clipboard') as HTMLButtonElement).disabled],
      ['no clear input while probing', () => !screen.queryByRole('button', { name: 'Clear input' })],
    ]);
    shell.take('video_info').err('Enter a link that starts with http:// or https://');
    await flush();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Enter a link that starts with http:// or https://Dismiss');
    fireEvent.click(within(alert).getByRole('button', { name: 'Dismiss' }));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(input.value).toBe('ftp://x');
  });

  it('of a preview and its save options', async () => {
    const { shell } = await renderApp();
    await showPreview(shell);
    expect(shell.sent('video_info')).toEqual([{ url: 'https://youtu.be/k' }]);
    const link = screen.getByRole('link', { name: 'Original Link' }) as HTMLAnchorElement;
    expectAll([
      ['media detected', text('Media Detected')],
      ['platform badge', () => document.querySelector('.preview-top')!.textContent!.includes('YouTube')],
      ['dismiss preview', () => screen.getByRole('button', { name: 'Dismiss preview' }).title === 'Dismiss preview'],
      ['title', () => screen.getByRole('heading', { name: INFO.title })],
      ['author', text('Fjord Workshop')],
      ['link to the submitted address', () => link.getAttribute('href') === 'https://youtu.be/k'],
      [
        'opens outside without a referrer',
        () => link.target === '_blank' && link.rel.split(' ').includes('noreferrer'),
      ],
      ['download heading', () => screen.getByRole('heading', { name: 'Download' })],
      ['what to save', group('What to save')],
      ['video + audio', button('Video + Audio')],
      ['audio only', button('Audio Only')],
      ['video quality group', group('Video quality')],
      [
        'qualities in order',
        () =>
          within(screen.getByRole('group', { name: 'Video quality' }))
            .getAllByRole('button')
            .map((b) => b.textContent)
            .join(',') === 'Max Quality (Best),1080p,720p,480p,360p',
      ],
      ['start', button('START DOWNLOAD NOW')],
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Audio Only' }));
    await flush();
    expectAll([
      ['audio format group', group('Audio format')],
      [
        'formats in order',
        () =>
          within(screen.getByRole('group', { name: 'Audio format' }))
            .getAllByRole('button')
            .map((b) => b.textContent)
            .join(',') === 'MP3,M4A,OPUS',
      ],
    ]);
  });

  it('of a live preview', async () => {
    const { shell } = await renderApp();
    await showPreview(shell, { ...INFO, is_live: true, author: null, thumbnail: null });
    expectAll([
      ['live badge', text('Live')],
      ['recording heading', () => screen.getByRole('heading', { name: 'Recording' })],
      [
        'note',
        text(
          'Records the livestream until you press Stop or it ends, then saves it as an MP4. Recordings start at once, they do not wait in the queue.',
        ),
      ],
      ['record', button('START RECORDING')],
      ['no toggles', () => !screen.queryByRole('group', { name: 'What to save' })],
      ['no author chip', () => !document.querySelector('.author-chip')],
      ['the live placeholder in place of a picture', () => document.querySelector('.preview-thumb[data-kind="live"]')],
    ]);
  });

  it('of the settings dialog', async () => {
    await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Application Settings' }));
    await flush();
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    const inDialog = within(dialog);
    expectAll([
      ['close', () => inDialog.getByRole('button', { name: 'Close settings' }).title === 'Close settings'],
      [
        'folder field',
        () => (inDialog.getByLabelText('Download folder') as HTMLInputElement).value === SETTINGS.output_dir,
      ],
      ['no spell check', () => inDialog.getByLabelText('Download folder').getAttribute('spellcheck') === 'false'],
      ['browse', () => inDialog.getByRole('button', { name: 'Browse...' })],
      ['limit', () => (inDialog.getByLabelText('Downloads at the same time') as HTMLSelectElement).value === '3'],
      [
        'limit choices',
        () =>
          [...(inDialog.getByLabelText('Downloads at the same time') as HTMLSelectElement).options]
            .map((o) => o.text)
            .join() === '1,2,3,4,5,6,7,8,9,10',
      ],
      ['note', () => inDialog.getByText('Recordings always start at once.')],
      ['save', () => inDialog.getByRole('button', { name: 'Save Settings' })],
    ]);
  });
});

describe('the document', () => {
  it('is in English, titled "Zuvora Desktop", with the mascot as its icon', () => {
    const doc = new DOMParser().parseFromString(indexHtml, 'text/html');
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.title).toBe('Zuvora Desktop');
    expect(doc.querySelector('link[rel="icon"]')?.getAttribute('href')).toBe('/mascot.png');
  });
});

describe('the page', () => {
  it('pastes the trimmed clipboard text into the field and probes it at once', async () => {
    const { shell } = await renderApp({ clipboard: () => Promise.resolve('  https://www.tiktok.com/@a/video/1 \n') });
    fireEvent.click(screen.getByTitle('Paste from clipboard'));
    await flush();
    expect((screen.getByPlaceholderText('https://…') as HTMLInputElement).value).toBe(
      'https://www.tiktok.com/@a/video/1',
    );
    expect(shell.sent('video_info')).toEqual([{ url: 'https://www.tiktok.com/@a/video/1' }]);
    expect(document.querySelector('.url-label-row')!.textContent).toContain('TikTok');
  });

  it.each([
    ['an empty clipboard', () => Promise.resolve('   ')],
    ['a clipboard that cannot be read', () => Promise.reject(new Error('denied'))],
  ])('does nothing with %s', async (_, clipboard) => {
    const { shell } = await renderApp({ clipboard });
    fireEvent.click(screen.getByTitle('Paste from clipboard'));
    await flush();
    expect(shell.sent('video_info')).toEqual([]);
  });

  it('starts from the preview with the chosen kind and quality, and keeps the card as it was', async () => {
    const { shell } = await renderApp();
    shell.auto('start', () => makeItem());
    await showPreview(shell);
    fireEvent.click(screen.getByRole('button', { name: 'Audio Only' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'OPUS' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'START DOWNLOAD NOW' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'START DOWNLOAD NOW' }));
    await flush();
    expect(shell.sent('start').map((a) => a.item)).toEqual([
      {
        url: 'https://youtu.be/k',
        kind: 'audio',
        quality: 'opus',
        title: INFO.title,
        author: INFO.author,
        thumbnail: INFO.thumbnail,
        platform: 'youtube',
      },
      expect.objectContaining({ kind: 'audio', quality: 'opus' }),
    ]);
    expect(screen.getByRole('button', { name: 'OPUS' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('asks before clearing the history and clears only on Yes', async () => {
    const { shell } = await renderApp({ items: [makeItem()] });
    fireEvent.click(screen.getByRole('button', { name: 'Clear History' }));
    await flush();
    expect(shell.sent('dialog.message')).toEqual([
      {
        message: 'Remove everything from the history? The files stay on your disk.',
        title: 'Clear history',
        kind: 'warning',
        buttons: 'yes_no',
      },
    ]);
    shell.take('dialog.message').ok(false);
    await flush();
    expect(shell.sent('clear_history')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Clear History' }));
    await flush();
    shell.take('dialog.message').ok(true);
    await flush();
    shell.take('clear_history').ok(1);
    await flush();
    expect(screen.getByText('Finished downloads and recordings appear here.')).toBeTruthy();
  });

  it('moves an item from the active list to the history when its final event comes', async () => {
    const item = makeItem({ status: 'running', title: 'Moving one' });
    const { shell } = await renderApp({ items: [item] });
    const chips = () => [...document.querySelectorAll('.chip')].map((c) => c.textContent);
    expect(chips()).toEqual(['Active:1', 'History:0']);
    act(() =>
      shell.emit({
        event: 'download-progress',
        payload: { item: { ...item, status: 'done', file_path: '/d/m.mp4' }, progress: null },
      }),
    );
    await flush();
    expect(chips()).toEqual(['Active:0', 'History:1']);
    expect(screen.getByText('Nothing is running.')).toBeTruthy();
    expect(within(screen.getByRole('list')).getByText('Moving one')).toBeTruthy();
  });

  it('does not install an update when an item was queued as its download ended', async () => {
    const { shell, toasts } = await renderApp({
      offer: { rid: 1, version: '1.2.0', current_version: '1.1.0', date: null, notes: null },
    });
    shell.take('dialog.message').ok(true);
    await flush();
    shell.emit({ event: 'download-progress', payload: { item: makeItem({ status: 'queued' }), progress: null } });
    shell.take('updater.download').ok(null);
    await flush();
    expect(shell.sent('updater.install')).toEqual([]);
    expect(toasts.list().map((t) => t.text)).toEqual([
      'Update not installed: downloads or recordings are running. Restart the app when they are done to get it.',
    ]);
  });

  it('opens the download folder without an id from the header', async () => {
    const { shell } = await renderApp();
    shell.auto('open_folder', () => null);
    fireEvent.click(screen.getByTitle('Open the download folder'));
    await flush();
    expect(shell.sent('open_folder')).toEqual([{}]);
  });

  it('shows texts from outside literally, never as markup', async () => {
    const markup = '<img src=x onerror="window.hacked=1"><b>bold</b>';
    const item = makeItem({ title: markup, author: markup, platform: markup, error: markup, status: 'failed' });
    const { shell } = await renderApp({ items: [item] });
    await showPreview(shell, { ...INFO, title: markup, author: markup, platform: markup });
    expect(document.querySelector('main b, main img[src="x"]')).toBeNull();
    expect(screen.getByRole('heading', { name: markup })).toBeTruthy();
    expect(screen.getAllByText(markup).length).toBeGreaterThanOrEqual(3);
    expect(screen.getAllByText(`by ${markup}`)).toHaveLength(1);
  });

  it('never opens the settings dialog when the settings could not be loaded', async () => {
    const { toasts } = await renderApp({ settings: null });
    fireEvent.click(screen.getByRole('button', { name: 'Application Settings' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toasts.list().map((t) => t.text)).toEqual(['database error: unreadable']);
    expect(screen.getByRole('alert').textContent).toBe('database error: unreadable');
  });
});

describe('the settings dialog', () => {
  const open = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Application Settings' }));
    await flush();
    return within(screen.getByRole('dialog'));
  };

  it('edits a copy and drops it on Escape and on the close button', async () => {
    const { store } = await renderApp();
    for (const close of [
      () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' }),
      () => fireEvent.click(screen.getByRole('button', { name: 'Close settings' })),
    ]) {
      const dialog = await open();
      fireEvent.input(dialog.getByLabelText('Download folder'), { target: { value: '/elsewhere' } });
      fireEvent.change(dialog.getByLabelText('Downloads at the same time'), { target: { value: '7' } });
      await flush();
      expect(store.getState().settings).toEqual(SETTINGS);
      close();
      await flush();
      expect(screen.queryByRole('dialog')).toBeNull();
      const again = await open();
      expect((again.getByLabelText('Download folder') as HTMLInputElement).value).toBe(SETTINGS.output_dir);
      fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
      await flush();
    }
  });

  it('puts a chosen folder into the copy, and nothing when the picker was dismissed', async () => {
    const { shell } = await renderApp();
    const dialog = await open();
    fireEvent.click(dialog.getByRole('button', { name: 'Browse...' }));
    await flush();
    shell.take('choose_folder').ok(null);
    await flush();
    expect((dialog.getByLabelText('Download folder') as HTMLInputElement).value).toBe(SETTINGS.output_dir);
    fireEvent.click(dialog.getByRole('button', { name: 'Browse...' }));
    await flush();
    shell.take('choose_folder').ok('/media/films');
    await flush();
    expect((dialog.getByLabelText('Download folder') as HTMLInputElement).value).toBe('/media/films');
  });

  it('stays open with the edits when saving fails, and closes when it worked, sending a number', async () => {
    const { shell, store } = await renderApp();
    const dialog = await open();
    fireEvent.input(dialog.getByLabelText('Download folder'), { target: { value: 'relative' } });
    fireEvent.change(dialog.getByLabelText('Downloads at the same time'), { target: { value: '5' } });
    await flush();
    fireEvent.click(dialog.getByRole('button', { name: 'Save Settings' }));
    await flush();
    expect(shell.sent('set_settings')).toEqual([{ settings: { output_dir: 'relative', max_concurrent: 5 } }]);
    shell.take('set_settings').err('Choose a full folder path.');
    await flush();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect((dialog.getByLabelText('Download folder') as HTMLInputElement).value).toBe('relative');
    expect(screen.getByRole('alert').textContent).toBe('Choose a full folder path.');

    fireEvent.input(dialog.getByLabelText('Download folder'), { target: { value: '/data' } });
    await flush();
    fireEvent.click(dialog.getByRole('button', { name: 'Save Settings' }));
    await flush();
    shell.take('set_settings').ok({ output_dir: '/data', max_concurrent: 5 });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(store.getState().settings).toEqual({ output_dir: '/data', max_concurrent: 5 });
  });
});
