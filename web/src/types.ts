// Records that cross the channel to the shell, as the shell writes them.

export type Kind = 'video' | 'audio' | 'live';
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
  quality: string;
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

export const isActive = (item: Pick<Item, 'status'>): boolean => item.status === 'queued' || item.status === 'running';
