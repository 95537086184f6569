// Release notes come from the update manifest: remote text. They are classified here into
// lines and bold runs, and rendered as React text nodes only, never as HTML.

// Notes that only point at the download assets say nothing worth showing.
const ASSET_MARKERS = [
  'Assets 中下载',
  '_universal.dmg',
  '_aarch64.dmg',
  '_x64.dmg',
  '.msi',
  '.nsis',
  '.deb',
  '.AppImage',
];

export const GENERIC_NOTES_TEXT = '建议更新到最新版本以获得更好的体验。';

export function showsGenericNotes(notes: string | null | undefined): boolean {
  if (!notes || !notes.trim()) return true;
  return ASSET_MARKERS.some((m) => notes.includes(m));
}

export type NoteLine =
  | { kind: 'heading'; text: string }
  | { kind: 'bullet'; text: string }
  | { kind: 'paragraph'; text: string };

export function classifyNoteLines(notes: string): NoteLine[] {
  const out: NoteLine[] = [];
  for (const raw of notes.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    if (line.startsWith('### ')) out.push({ kind: 'heading', text: line.slice(4) });
    else if (line.startsWith('- ')) out.push({ kind: 'bullet', text: line.slice(2) });
    else out.push({ kind: 'paragraph', text: line });
  }
  return out;
}

export interface TextRun {
  text: string;
  bold: boolean;
}

// Text between a pair of "**" is bold; an unpaired "**" stays as written.
export function splitBold(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let rest = text;
  for (;;) {
    const open = rest.indexOf('**');
    const close = open < 0 ? -1 : rest.indexOf('**', open + 2);
    if (open < 0 || close < 0) {
      if (rest) runs.push({ text: rest, bold: false });
      return runs;
    }
    if (open > 0) runs.push({ text: rest.slice(0, open), bold: false });
    const inner = rest.slice(open + 2, close);
    if (inner) runs.push({ text: inner, bold: true });
    rest = rest.slice(close + 2);
  }
}
