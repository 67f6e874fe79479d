import { act, fireEvent, render, screen } from '@testing-library/preact';
import { createBridge } from '../bridge';
import { App } from '../components/App';
import { createPage } from '../page';
import { URL_BAR } from '../texts';
import type { Info, Item, Settings, UpdateOffer } from '../types';
import { createFakeShell, settle } from './fake-shell';

export const SETTINGS: Settings = { output_dir: '/home/u/Downloads/ZUV_Downloads', max_concurrent: 3 };

export const INFO: Info = {
  title: 'A kayak in 30 days',
  author: 'Fjord Workshop',
  thumbnail: 'http://img.example/k.jpg',
  platform: 'youtube',
  is_live: false,
};

export const flush = () => act(() => settle());

/** The whole page over a fake shell that answers the start-up at once. */
export async function renderApp(
  options: { items?: Item[]; settings?: Settings | null; clipboard?: () => Promise<string>; offer?: UpdateOffer } = {},
) {
  const shell = createFakeShell();
  shell.auto('event.listen', () => 1);
  shell.auto('list_items', () => options.items ?? []);
  if (options.settings === null) {
    shell.auto('get_settings', () => {
      throw 'database error: unreadable';
    });
  } else {
    shell.auto('get_settings', () => options.settings ?? SETTINGS);
  }
  shell.auto('updater.check', () => options.offer ?? null);
  const page = createPage(createBridge(shell.handler), () => null, { search: '', replace: () => {} });
  const view = render(<App {...page} readClipboard={options.clipboard ?? (() => Promise.resolve(''))} />);
  await flush();
  return { shell, store: page.store, toasts: page.toasts, ...view };
}

/** Probes a link through the link bar and lets the fake shell answer with the given preview. */
export async function showPreview(shell: ReturnType<typeof createFakeShell>, info: Info = INFO) {
  fireEvent.input(screen.getByPlaceholderText(URL_BAR.placeholder), { target: { value: '  https://youtu.be/k  ' } });
  fireEvent.submit(screen.getByRole('button', { name: URL_BAR.fetch }).closest('form')!);
  await flush();
  shell.take('video_info').ok(info);
  await flush();
}
