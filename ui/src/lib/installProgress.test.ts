import { describe, expect, it } from 'vitest';

import { STAGE_TEXT, downloadPercent, downloadText, stageLine } from './installProgress';

describe('downloadPercent', () => {
  it.each([
    [{ received: 0, total: 100 }, 0],
    [{ received: 33, total: 100 }, 33],
    [{ received: 999, total: 1000 }, 99],
    [{ received: 1000, total: 1000 }, 100],
    [{ received: 2000, total: 1000 }, 100],
    [{ received: 10, total: null }, null],
    [{ received: 10, total: 0 }, null],
    [{ received: 10 }, null],
  ])('%j gives %s', (e, want) => {
    expect(downloadPercent(e)).toBe(want);
  });
});

describe('texts', () => {
  it('names the bytes and the stage', () => {
    expect(downloadText({ received: 3 * 1024 * 1024, total: 30 * 1024 * 1024 })).toBe('3.0 MB / 30.0 MB');
    expect(downloadText({ received: 1024 * 1024, total: null })).toBe('1.0 MB');
    expect(stageLine({ packageName: 'x', stage: 'pack', message: '下载 x@1.0.0' })).toBe('下载安装包: 下载 x@1.0.0');
    expect(stageLine({ packageName: 'x', stage: 'odd', message: '' })).toBe('odd');
  });
});

describe('stage names', () => {
  // The user reads them in Chinese: no English word among them.
  it.each(Object.entries(STAGE_TEXT))('%s: %s', (_stage, text) => {
    expect(text).not.toMatch(/[A-Za-z]/);
  });
});
