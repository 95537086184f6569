import { describe, expect, it } from 'vitest';

import { STAGE_TEXT, downloadPercent, downloadText, nodeDownloadLine, stageLine } from './installProgress';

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
  });
});

describe('stageLine', () => {
  // The program's message names the step; the stage's name stands only where it adds something.
  it.each([
    ['resolve', '查询 npm registry 最新版本', '查询 npm registry 最新版本'],
    ['pack', '下载 x@1.0.0', '下载 x@1.0.0'],
    ['install', '安装 x@1.0.0', '安装 x@1.0.0'],
    ['waiting', '等待其他 npm 安装结束', '等待其他 npm 安装结束'],
    ['done', 'x 安装完成', 'x 安装完成'],
    ['failed', '下载停滞: 60 秒内不足 1 KiB', '安装失败: 下载停滞: 60 秒内不足 1 KiB'],
    ['failed', '安装失败: npm error', '安装失败: npm error'],
    ['install', '', '安装中'],
    ['odd', '', 'odd'],
  ])('%s "%s" reads "%s"', (stage, message, line) => {
    expect(stageLine({ packageName: 'x', stage, message })).toBe(line);
  });
});

describe('nodeDownloadLine', () => {
  const at = (stage: string, message: string, received?: number) => ({ packageName: 'nodejs', stage, message, received, total: 2 * 1024 * 1024 });
  // Until bytes arrive the download is only connecting, whatever the install's first step said.
  it.each([
    [undefined, '正在连接下载服务器...'],
    [at('install', '安装 nodejs'), '正在连接下载服务器...'],
    [at('download', '下载 Node.js', 1024 * 1024), '1.0 MB / 2.0 MB'],
    [at('failed', '下载停滞'), '安装失败: 下载停滞'],
    [at('done', 'nodejs 安装完成'), 'nodejs 安装完成'],
  ])('%j reads %s', (step, line) => {
    expect(nodeDownloadLine(step)).toBe(line);
  });
});

describe('stage names', () => {
  // The user reads them in Chinese: no English word among them.
  it.each(Object.entries(STAGE_TEXT))('%s: %s', (_stage, text) => {
    expect(text).not.toMatch(/[A-Za-z]/);
  });
});
