import { Typography } from 'antd';
import { classifyNoteLines, GENERIC_NOTES_TEXT, showsGenericNotes, splitBold } from './releaseNotes';

function Runs({ text }: { text: string }) {
  return (
    <>
      {splitBold(text).map((run, i) => (run.bold ? <strong key={i}>{run.text}</strong> : <span key={i}>{run.text}</span>))}
    </>
  );
}

export default function ReleaseNotes({ notes }: { notes: string | null | undefined }) {
  if (showsGenericNotes(notes)) {
    return <Typography.Paragraph data-testid="update-notes">{GENERIC_NOTES_TEXT}</Typography.Paragraph>;
  }
  const lines = classifyNoteLines(notes ?? '');
  return (
    <div data-testid="update-notes" style={{ maxHeight: 300, overflowY: 'auto' }}>
      {lines.map((line, i) => {
        if (line.kind === 'heading') {
          return (
            <div key={i} style={{ fontWeight: 600, marginTop: i === 0 ? 0 : 12, marginBottom: 4 }}>
              <Runs text={line.text} />
            </div>
          );
        }
        if (line.kind === 'bullet') {
          return (
            <div key={i} style={{ display: 'flex', marginBottom: 2 }}>
              <span style={{ flex: 'none', width: 16 }}>• </span>
              <span style={{ paddingLeft: 4 }}>
                <Runs text={line.text} />
              </span>
            </div>
          );
        }
        return (
          <div key={i} style={{ marginBottom: 4 }}>
            <Runs text={line.text} />
          </div>
        );
      })}
    </div>
  );
}
