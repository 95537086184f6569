import { describe, expect, it } from 'vitest';

import { openFailureReason } from './openFailure';

describe('openFailureReason', () => {
  it.each([
    [
      'xdg-open: Failed to execute child process “xdg-open” (No such file or directory)',
      '系统中没有打开程序 xdg-open（可安装 xdg-utils）',
    ],
    [
      '/opt/opener: Failed to execute child process “/opt/opener” (Permission denied)',
      '无法启动打开程序 /opt/opener（Permission denied）',
    ],
    ['xdg-open exited with code 3', '打开程序 xdg-open 未能打开（返回码 3）'],
    [
      'Failed to open log directory: xdg-open: Failed to execute child process “xdg-open” (No such file or directory)',
      '系统中没有打开程序 xdg-open（可安装 xdg-utils）',
    ],
    ['Failed to open log directory: xdg-open exited with code 4', '打开程序 xdg-open 未能打开（返回码 4）'],
    ['not an address that can be opened: file:///etc', 'not an address that can be opened: file:///etc'],
    ['', '未知原因'],
  ])('%s', (message, shown) => {
    expect(openFailureReason(message)).toBe(shown);
  });
});
