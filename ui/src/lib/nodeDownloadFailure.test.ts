import { describe, expect, it } from 'vitest';

import { nodeDownloadFailure } from './nodeDownloadFailure';

describe('nodeDownloadFailure', () => {
  it.each([
    [
      '安装失败: 下载失败: SHASUMS256.txt: 无法连接到服务: error sending request for url (http://127.0.0.1:9/node/v22.14.0/SHASUMS256.txt): Couldn\'t connect to server',
      '无法下载 Node.js：无法连接到下载服务器（127.0.0.1:9）',
    ],
    [
      '安装失败: 下载失败: 连接服务超时: error sending request for url (https://npmmirror.com/mirrors/node/v22.14.0/node-v22.14.0-linux-x64.tar.xz): Timeout was reached',
      '无法下载 Node.js：连接下载服务器超时（npmmirror.com）',
    ],
    [
      '安装失败: 下载失败: SHASUMS256.txt: 服务返回了错误状态: HTTP status 404 for url (http://127.0.0.1:9/node/v22.14.0/SHASUMS256.txt)',
      '无法下载 Node.js：下载服务器返回了错误状态 HTTP 404（127.0.0.1:9）',
    ],
    [
      '安装失败: 下载失败: SHASUMS256.txt has no checksum for node-v22.14.0-linux-x64.tar.xz',
      '无法下载 Node.js：下载服务器的校验清单中没有这个版本的文件',
    ],
    [
      '安装失败: 下载失败: SHA-256 of node-v22.14.0-linux-x64.tar.xz does not match: expected aa, got bb',
      '无法下载 Node.js：下载的文件校验不符，可能已损坏或被篡改',
    ],
    // Already in words: stands as it came, without the stacked lead-ins.
    [
      '安装失败: 下载失败: 下载停滞: 30 秒内速度低于 1024 字节/秒，已中止 (https://npmmirror.com/x)',
      '下载停滞: 30 秒内速度低于 1024 字节/秒，已中止 (https://npmmirror.com/x)',
    ],
    ['安装失败: IO 错误: 磁盘空间不足：/home/u/.local: No space left on device', 'IO 错误: 磁盘空间不足：/home/u/.local: No space left on device'],
    ['', '无法下载 Node.js（未知原因）'],
  ])('%s', (text, shown) => {
    const line = nodeDownloadFailure(text);
    expect(line).toBe(shown);
    // The view around it already says that the install failed.
    expect(line).not.toMatch(/安装失败|下载失败/);
  });
});
