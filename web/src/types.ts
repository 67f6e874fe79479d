// Records that cross the channel to the shell, as the shell writes them, and the one map of every command
// the page may send with its arguments and its reply. The words of the records and the item's keys are the
// contract's (contract/records.json, which the program's build reads too); contract.test.ts checks the types
// below against it.

import { audio_formats, qualities } from '../../contract/records.json';

export type Kind = 'video' | 'audio' | 'live';

export type Quality = 'max' | '1080' | '720' | '480' | '360';
/** The qualities a video download may ask for, in the order the save options show them. */
export const QUALITIES = qualities as readonly Quality[];

export type AudioFormat = 'mp3' | 'm4a' | 'opus';
/** The formats an audio download may ask for, in the order the save options show them. */
export const AUDIO_FORMATS = audio_formats as readonly AudioFormat[];

export const DEFAULT_QUALITY: Quality = 'max';
export const DEFAULT_FORMAT: AudioFormat = 'mp3';

/** What `start` asks for: a quality for a video, a format for audio, "live" for a recording. */
export type NewQuality = Quality | AudioFormat | 'live';
export type Status = 'queued' | 'running' | 'done' | 'failed' | 'canceled';

export interface Item {
  id: string;
  source_url: string;
  title: string;
  author: string;
  thumbnail: string;
  platform: string;
  kind: Kind;
  quality: string;
  status: Status;
  file_path: string | null;
  size_bytes: number | null;
  error: string | null;
  created_at: number;
  updated_at: number;
}

export type Phase = 'preparing' | 'connecting' | 'recording' | 'reconnecting' | 'downloading' | 'audio' | 'processing';

export interface Progress {
  phase: Phase;
  downloaded: number;
  total: number | null;
  speed_bps: number;
  elapsed_secs: number | null;
}

/** Payload of the event "download-progress". */
export interface Update {
  item: Item;
  progress: Progress | null;
}

export interface Settings {
  output_dir: string;
  max_concurrent: number;
}

/** The link preview the service gives for a page link. */
export interface Info {
  title: string;
  author: string | null;
  thumbnail: string | null;
  platform: string;
  is_live: boolean;
}

/** The preview on screen: the service's answer plus the link as the user submitted it. */
export interface Preview extends Info {
  url: string;
}

/** What the page asks `start` to admit. */
export interface NewItem {
  url: string;
  kind: Kind;
  quality: NewQuality;
  title: string;
  author: string;
  thumbnail: string;
  platform: string;
}

/** The updater's answer when a newer version exists. */
export interface UpdateOffer {
  rid: number;
  version: string;
  current_version: string;
  date: string | null;
  notes: string | null;
}

type NoArgs = Record<string, never>;

/** Every command the page sends, by name: its arguments and the value of its {"ok": …} reply. */
export interface Commands {
  video_info: { args: { url: string }; result: Info };
  start: { args: { item: NewItem }; result: Item };
  stop: { args: { id: string }; result: null };
  retry: { args: { id: string }; result: Item };
  remove_item: { args: { id: string }; result: null };
  list_items: { args: NoArgs; result: Item[] };
  /** The ids of the items the clear deleted. */
  clear_history: { args: NoArgs; result: string[] };
  get_settings: { args: NoArgs; result: Settings };
  set_settings: { args: { settings: Settings }; result: Settings };
  import_legacy: { args: { json: string }; result: boolean };
  open_file: { args: { id: string }; result: null };
  open_folder: { args: { id?: string }; result: null };
  choose_folder: { args: NoArgs; result: string | null };
  'dialog.message': {
    args: { message: string; title: string; kind: 'info' | 'warning' | 'error'; buttons: 'ok' | 'yes_no' };
    result: boolean;
  };
  'event.listen': { args: { event: string }; result: number };
  'event.unlisten': { args: { event: string; id: number }; result: null };
  'event.emit': { args: { event: string; payload: unknown }; result: null };
  'event.emit_to': { args: { target: 'main'; event: string; payload: unknown }; result: null };
  'opener.open_url': { args: { url: string }; result: null };
  'process.restart': { args: NoArgs; result: null };
  'resources.close': { args: { rid: number }; result: null };
  'updater.check': { args: { timeout_ms: number }; result: UpdateOffer | null };
  'updater.download': { args: { rid: number }; result: null };
  'updater.install': { args: { rid: number }; result: null };
  'updater.download_and_install': { args: { rid: number }; result: null };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ResultOf<K extends CommandName> = Commands[K]['result'];
/** The arguments of a call: optional where the command takes none or only optional ones. */
export type CallArgs<K extends CommandName> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** Every event the page listens to, by name, with its payload. */
export interface Events {
  'download-progress': Update;
}

export type EventName = keyof Events;

export const isActive = (item: Pick<Item, 'status'>): boolean => item.status === 'queued' || item.status === 'running';
