import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { Preview } from '../types';
import { DownloadIcon, FilmIcon, MusicIcon, RadioIcon, SlidersIcon } from './icons';

export const VIDEO_QUALITIES = [
  ['max', 'Max Quality (Best)'],
  ['1080', '1080p'],
  ['720', '720p'],
  ['480', '480p'],
  ['360', '360p'],
] as const;

export const AUDIO_FORMATS = [
  ['mp3', 'MP3'],
  ['m4a', 'M4A'],
  ['opus', 'OPUS'],
] as const;

type SaveKind = 'video' | 'audio';

interface Props {
  preview: Preview;
  onStart: (preview: Preview, kind: SaveKind, quality: string) => void;
}

function Toggle(props: { pressed: boolean; onClick: () => void; children: ComponentChildren }) {
  return (
    <button
      type="button"
      class={props.pressed ? 'toggle toggle-on' : 'toggle'}
      aria-pressed={props.pressed}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

/** What to save of the preview. Its choices start from the defaults with every new preview. */
export function SaveOptionsCard({ preview, onStart }: Props) {
  const [kind, setKind] = useState<SaveKind>('video');
  const [quality, setQuality] = useState('max');
  const [format, setFormat] = useState('mp3');
  const live = preview.is_live;

  const options = kind === 'video' ? VIDEO_QUALITIES : AUDIO_FORMATS;
  const chosen = kind === 'video' ? quality : format;
  const choose = kind === 'video' ? setQuality : setFormat;
  const groupLabel = kind === 'video' ? 'Video quality' : 'Audio format';

  return (
    <section class="card-brutal card-thick save-card">
      <h2 class="card-heading">
        <SlidersIcon size={18} class="accent" />
        {live ? 'Recording' : 'Download'}
      </h2>
      {live ? (
        <p class="live-note">
          Records the livestream until you press Stop or it ends, then saves it as an MP4. Recordings start at once,
          they do not wait in the queue.
        </p>
      ) : (
        <>
          <div class="toggle-row" role="group" aria-label="What to save">
            <Toggle pressed={kind === 'video'} onClick={() => setKind('video')}>
              <FilmIcon size={16} />
              Video + Audio
            </Toggle>
            <Toggle pressed={kind === 'audio'} onClick={() => setKind('audio')}>
              <MusicIcon size={16} />
              Audio Only
            </Toggle>
          </div>
          <div class="option-group" role="group" aria-labelledby="option-group-label">
            <div class="option-label" id="option-group-label">
              {groupLabel}
            </div>
            <div class="option-grid">
              {options.map(([value, text]) => (
                <Toggle key={value} pressed={chosen === value} onClick={() => choose(value)}>
                  {text}
                </Toggle>
              ))}
            </div>
          </div>
        </>
      )}
      <button
        type="button"
        class={live ? 'btn-brutal btn-rose start-button' : 'btn-brutal btn-brutal-emerald start-button'}
        onClick={() => onStart(preview, kind, chosen)}
      >
        {live ? <RadioIcon size={18} /> : <DownloadIcon size={18} />}
        {live ? 'START RECORDING' : 'START DOWNLOAD NOW'}
      </button>
    </section>
  );
}
