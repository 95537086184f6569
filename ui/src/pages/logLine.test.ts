import { describe, expect, it } from 'vitest';
import { effectiveLogCount, filterLogLines, parseLogLine } from './logLine';

describe('parseLogLine', () => {
  it.each([
    ['[2026-01-02T03:04:05.678Z] INFO started', '2026-01-02T03:04:05.678Z', 'INFO'],
    ['[2026-01-02T03:04:05] warn disk almost full', '2026-01-02T03:04:05', 'WARN'],
    ['x [2026-01-02T03:04:05Z] [agent]   Error: boom', '2026-01-02T03:04:05Z', 'ERROR'],
    // The program's own file lines carry no brackets around the time.
    ['2026-01-02T03:04:05.123456Z  INFO brelm_agent: [Setup] 正在启动', '2026-01-02T03:04:05.123456Z', 'INFO'],
    ['2026-01-02T03:04:05.123456Z DEBUG target: x', '2026-01-02T03:04:05.123456Z', 'DEBUG'],
    ['[2026-01-02 03:04:05] INFO no T in the time', null, 'INFO'],
    ['plain text without either', null, null],
    ['[tag] TRACEBACK is not a level', null, null],
    ['[2026-01-02T03:04:05Z] nothing after', '2026-01-02T03:04:05Z', null],
  ])('%s', (line, timestamp, level) => {
    const parsed = parseLogLine(line);
    expect(parsed.timestamp).toBe(timestamp);
    expect(parsed.level).toBe(level);
    expect(parsed.text).toBe(line);
  });
});

describe('log view helpers', () => {
  it.each([
    [null, 100],
    [0, 100],
    [200, 200],
    [10, 50],
    [5000, 1000],
  ])('count entry %s asks for %s lines', (entry, count) => {
    expect(effectiveLogCount(entry)).toBe(count);
  });

  it('filters case-insensitively and keeps the order', () => {
    const lines = ['Alpha ERROR', 'beta', 'gamma error'];
    expect(filterLogLines(lines, 'error')).toEqual(['Alpha ERROR', 'gamma error']);
    expect(filterLogLines(lines, '  ')).toEqual(lines);
  });
});
