// The link's preview: the lookup of a link, and how an edit, a clear or a refusal gives a lookup up.

import { failureText, type Bridge } from '../bridge';
import type { Cell } from './cell';
import type { DownloadsState } from './downloads';

export interface Probe {
  probe(link: string): Promise<void>;
  /** Takes the preview and the probe's failure away, and drops the reply of a probe still under way. */
  clearPreview(): void;
  /** The link in the field changed: a probe of another link is given up and its reply dropped. */
  editLink(text: string): void;
  /** Shows why a link is not looked up, in the probe's place, as its failure would be. */
  refuseLink(text: string): void;
}

export function createProbe(bridge: Bridge, cell: Cell<DownloadsState>): Probe {
  // Each probe's number; a reply counts only while its probe is the last one and was not given up.
  let probes = 0;
  let probedLink: string | null = null;
  return {
    async probe(link) {
      const probe = ++probes;
      probedLink = link;
      cell.set({ isProbing: true, probeError: null, preview: null });
      try {
        const info = await bridge.call('video_info', { url: link });
        if (probe === probes) cell.set({ preview: { ...info, url: link }, isProbing: false });
      } catch (e) {
        if (probe === probes) cell.set({ probeError: failureText(e), isProbing: false });
      }
    },
    clearPreview() {
      probes++;
      cell.set({ preview: null, probeError: null, isProbing: false });
    },
    editLink(text) {
      if (!cell.get().isProbing || text.trim() === probedLink) return;
      probes++;
      cell.set({ isProbing: false });
    },
    refuseLink(text) {
      probes++;
      cell.set({ preview: null, probeError: text, isProbing: false });
    },
  };
}
