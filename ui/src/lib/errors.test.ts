import { describe, expect, it } from 'vitest';

import { errorMessage, serviceStartFailure } from './errors';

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

describe('serviceStartFailure', () => {
  it.each([
    // What only the sign-in writes: the user is told to sign in, never shown the key.
    ['配置缺失: auth.saved_key (客户端密钥)', '尚未登录，请先登录账号后再启动服务'],
    ['配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥', '尚未登录，请先登录账号后再启动服务'],
    ['配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置', '尚未登录，请先登录账号后再启动服务'],
    ['配置缺失: lanproxy.server_port (lanproxy服务器端口) - 请先登录以获取服务器配置', '尚未登录，请先登录账号后再启动服务'],
    // Anything else stands as the back end said it.
    ['配置缺失: setup.workspace_dir (工作区目录)', '配置缺失: setup.workspace_dir (工作区目录)'],
    ['读取 auth.saved_key 失败: 设置文件无法读取', '读取 auth.saved_key 失败: 设置文件无法读取'],
    ['配置缺失: auth.saved_keys.example.com_alice', '配置缺失: auth.saved_keys.example.com_alice'],
    ['进程启动后立即退出', '进程启动后立即退出'],
  ])('%s', (message, shown) => {
    expect(serviceStartFailure(message)).toBe(shown);
  });
});
