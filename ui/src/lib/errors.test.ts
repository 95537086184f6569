import { describe, expect, it } from 'vitest';

import { errorMessage } from './errors';

describe('errorMessage', () => {
  it.each<[unknown, string]>([
    [new Error('启动失败'), '启动失败'],
    ['安装失败: x', '安装失败: x'],
    [new Error(''), 'fallback'],
    [undefined, 'fallback'],
    [null, 'fallback'],
    // The program's log tag stays in its log; the user reads the failure itself.
    [new Error('[FileServer] 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件'), '进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件'],
    [new Error('[Lanproxy] [Services]进程启动后立即退出'), '进程启动后立即退出'],
    [new Error('[FileServer]'), 'fallback'],
    // Brackets that are no tag, or not at the start, are the text's own.
    [new Error('[1/3] 下载中'), '[1/3] 下载中'],
    [new Error('[错误] 无法连接'), '[错误] 无法连接'],
    [new Error('端口 [60000] 已被占用'), '端口 [60000] 已被占用'],
  ])('%s', (e, text) => {
    expect(errorMessage(e, 'fallback')).toBe(text);
  });
});
