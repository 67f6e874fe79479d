import { memo } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { SaveChoice } from '../state/downloads';
import { FORMAT_TEXTS, QUALITY_TEXTS, SAVE_OPTIONS } from '../texts';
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
export const SaveOptionsCard = memo(function SaveOptionsCard({ preview, onStart }: Props) {
  const [kind, setKind] = useState<SaveChoice['kind']>('video');
  const [quality, setQuality] = useState<Quality>(DEFAULT_QUALITY);
  const [format, setFormat] = useState<AudioFormat>(DEFAULT_FORMAT);
  const live = preview.is_live;
  const choice: SaveChoice = kind === 'video' ? { kind, quality } : { kind, quality: format };
  const groupLabel = kind === 'video' ? SAVE_OPTIONS.qualityGroup : SAVE_OPTIONS.formatGroup;

  return (
    <section class="card-brutal card-thick save-card">
      <h2 class="card-heading">
        <SlidersIcon size={18} class="accent" />
        {live ? SAVE_OPTIONS.recording : SAVE_OPTIONS.download}
      </h2>
      {live ? (
        <p class="live-note">{SAVE_OPTIONS.liveNote}</p>
      ) : (
        <>
          <div class="toggle-row" role="group" aria-label={SAVE_OPTIONS.whatToSave}>
            <Toggle pressed={kind === 'video'} onClick={() => setKind('video')}>
              <FilmIcon size={16} />
              {SAVE_OPTIONS.video}
            </Toggle>
            <Toggle pressed={kind === 'audio'} onClick={() => setKind('audio')}>
              <MusicIcon size={16} />
              {SAVE_OPTIONS.audio}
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
        {live ? SAVE_OPTIONS.startRecording : SAVE_OPTIONS.startDownload}
      </button>
    </section>
  );
});
