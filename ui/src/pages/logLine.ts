// Reading a log line for display: its timestamp and its level, when the line carries them.
export type LogLevel = 'ERROR' | 'WARN' | 'INFO' | 'DEBUG' | 'TRACE';

export interface ParsedLogLine {
  timestamp: string | null;
  level: LogLevel | null;
  text: string;
}

const TIME = String.raw`\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z?`;
const BRACKETED_TIME = new RegExp(String.raw`\[(${TIME})\]`);
const LEVEL_AFTER_BRACKET = /\] +(ERROR|WARN|INFO|DEBUG|TRACE)\b/i;
// The program's own files write "2026-01-02T03:04:05.678Z  INFO target: message", without
// brackets; those lines get their timestamp and level from the start of the line.
const LEADING_TIME_AND_LEVEL = new RegExp(String.raw`^(${TIME})(?: +(ERROR|WARN|INFO|DEBUG|TRACE)\b)?`, 'i');

export function parseLogLine(line: string): ParsedLogLine {
  let timestamp: string | null = null;
  let level: string | null = null;
  const bracketed = BRACKETED_TIME.exec(line);
  if (bracketed) timestamp = bracketed[1];
  const afterBracket = LEVEL_AFTER_BRACKET.exec(line);
  if (afterBracket) level = afterBracket[1];
  if (!timestamp || !level) {
    const leading = LEADING_TIME_AND_LEVEL.exec(line);
    if (leading) {
      timestamp = timestamp ?? leading[1];
      level = level ?? leading[2] ?? null;
    }
  }
  return { timestamp, level: level ? (level.toUpperCase() as LogLevel) : null, text: line };
}

export const LEVEL_COLOURS: Record<LogLevel, string> = {
  ERROR: '#ff4d4f',
  WARN: '#faad14',
  INFO: '#1677ff',
  DEBUG: '#8c8c8c',
  TRACE: '#8c8c8c',
};

// An empty or zero entry asks for 100 lines; otherwise the entry within 50 to 1000.
export function effectiveLogCount(entry: number | null | undefined): number {
  if (entry === null || entry === undefined || !Number.isFinite(entry) || entry === 0) return 100;
  return Math.min(1000, Math.max(50, Math.round(entry)));
}

export function filterLogLines(lines: readonly string[], search: string): string[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...lines];
  return lines.filter((l) => l.toLowerCase().includes(needle));
}
