import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { SaveChoice } from '../state/downloads';
import {
  AUDIO_FORMATS,
  DEFAULT_FORMAT,
  DEFAULT_QUALITY,
  QUALITIES,
  type AudioFormat,
  type Preview,
  type Quality,
} from '../types';
import { DownloadIcon, FilmIcon, MusicIcon, RadioIcon, SlidersIcon } from './icons';

const QUALITY_TEXTS: Record<Quality, string> = {
  max: 'Max Quality (Best)',
  1080: '1080p',
  720: '720p',
  480: '480p',
  360: '360p',
};

const FORMAT_TEXTS: Record<AudioFormat, string> = { mp3: 'MP3', m4a: 'M4A', opus: 'OPUS' };

interface Props {
  preview: Preview;
  onStart: (preview: Preview, choice: SaveChoice) => void;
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
  const [kind, setKind] = useState<SaveChoice['kind']>('video');
  const [quality, setQuality] = useState<Quality>(DEFAULT_QUALITY);
  const [format, setFormat] = useState<AudioFormat>(DEFAULT_FORMAT);
  const live = preview.is_live;
  const choice: SaveChoice = kind === 'video' ? { kind, quality } : { kind, quality: format };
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
              {kind === 'video'
                ? QUALITIES.map((q) => (
                    <Toggle key={q} pressed={quality === q} onClick={() => setQuality(q)}>
                      {QUALITY_TEXTS[q]}
                    </Toggle>
                  ))
                : AUDIO_FORMATS.map((f) => (
                    <Toggle key={f} pressed={format === f} onClick={() => setFormat(f)}>
                      {FORMAT_TEXTS[f]}
                    </Toggle>
                  ))}
            </div>
          </div>
        </>
      )}
      <button
        type="button"
        class={live ? 'btn-brutal btn-rose start-button' : 'btn-brutal btn-brutal-emerald start-button'}
        onClick={() => onStart(preview, choice)}
      >
        {live ? <RadioIcon size={18} /> : <DownloadIcon size={18} />}
        {live ? 'START RECORDING' : 'START DOWNLOAD NOW'}
      </button>
    </section>
  );
}
