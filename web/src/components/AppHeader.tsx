import { memo } from 'preact/compat';
import { HEADER } from '../texts';
import { NamedButton } from './controls';
import { BoltIcon, CheckCircleIcon, DownloadIcon, FolderIcon, GearIcon } from './icons';

interface Props {
  version: string;
  activeCount: number;
  historyCount: number;
  onOpenFolder: () => void;
  onOpenSettings: () => void;
}

export const AppHeader = memo(function AppHeader({
  version,
  activeCount,
  historyCount,
  onOpenFolder,
  onOpenSettings,
}: Props) {
  return (
    <header class="app-header">
      <div class="header-inner">
        <div class="brand">
          <div class="brand-tile">
            <DownloadIcon size={26} />
          </div>
          <div>
            <div class="brand-line">
              <h1 class="brand-title">{HEADER.title}</h1>
              <span class="version-badge">{HEADER.version(version)}</span>
            </div>
            <p class="tagline">{HEADER.tagline}</p>
          </div>
        </div>
        <div class="header-tools">
          <span class="chip chip-active">
            <BoltIcon size={14} />
            {HEADER.active}:<span class="chip-count">{activeCount}</span>
          </span>
          <span class="chip chip-history">
            <CheckCircleIcon size={14} />
            {HEADER.history}:<span class="chip-count">{historyCount}</span>
          </span>
          <button type="button" class="btn-brutal btn-small" title={HEADER.folderTip} onClick={onOpenFolder}>
            <FolderIcon />
            {HEADER.folder}
          </button>
          <NamedButton name={HEADER.settings} class="btn-brutal btn-small btn-icon" onClick={onOpenSettings}>
            <GearIcon size={18} />
          </NamedButton>
        </div>
      </div>
    </header>
  );
});
